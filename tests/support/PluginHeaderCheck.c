/* The public header must compile as C; its static assertions run here too. */
#include <komri/plugin.h>

uint32_t PluginHeaderCheckSize(void) { return (uint32_t)sizeof(PluginFunctionTable); }
