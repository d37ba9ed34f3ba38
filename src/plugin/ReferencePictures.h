// The pictures that reference frames name, read through the plug-in list:
// the file a record names is opened by the first reader that takes it (as
// Add Job opens an input) and its frames are read as 24-bit rows. Installed
// as the reference decoder's source when the built-in readers start.
#pragma once

class TKMPluginList;

// The list must outlive the installation (RemoveReferencePictures before it goes).
void InstallReferencePictures(TKMPluginList& list);
void RemoveReferencePictures();
