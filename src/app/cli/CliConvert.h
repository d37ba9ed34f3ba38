// komri-convert's conversion: the inputs become jobs as new jobs in the
// window do, then run one after another on the conversion engine.
#pragma once

#include <ostream>

#include "app/cli/CommandLine.h"
#include "plugin/KOMRI_Manager.h"

// Ctrl-C (and SIGTERM) from here on only request the abort; a second one ends
// the program as usual. A file-size limit makes writes fail instead of
// killing the program.
void InstallAbortSignals();

// Converts options.Inputs. Progress goes to progress (a line redrawn in
// place when it is a terminal), one result line per job to results. True
// when every job completed.
bool ConvertInputs(const TCliOptions& options, TKMPluginList& plugins, std::ostream& results, std::ostream& progress,
                   bool progressIsTerminal);
