// Where files that outlive a run go.
#pragma once
#include <string>

namespace NES {

// The folder of the battery file; empty, so the file lands in the working
// directory. No operation changes it.
extern const std::string defaultSaveFolder;

// Reports that no default save folder is set up, once per construction from a ROM.
void defaultSaveFolderStep();

}  // namespace NES
