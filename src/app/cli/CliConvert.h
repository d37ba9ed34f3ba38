// komri-convert's conversion: the inputs become jobs as new jobs in the
// window do, then run one after another on the conversion engine.
#pragma once

#include <istream>
#include <ostream>

#include "app/cli/CommandLine.h"
#include "base/Messages.h"
#include "plugin/KOMRI_Manager.h"

// After the status of a completed job that wrote reference video, on its result line: how to play it.
inline constexpr const char* SCliReferenceNote = KOMRI_TEXT(" (参照 AVI: komri-mount を通して再生できます)");

// Ctrl-C (and SIGTERM) from here on only request the abort of a job that
// writes its output; a second one ends the program as usual, and so does the
// first while an input is still being opened. A file-size limit makes writes
// fail instead of killing the program.
void InstallAbortSignals();

// False when out can no longer be written; the first time, errors tells so.
bool StandardOutputWorks(std::ostream& out, std::ostream& errors);

// Where the question whether to replace an existing output goes, and where
// its answer comes from; without Answers (no terminal) nothing is asked and
// the job is refused.
struct TCliQuestions {
    std::istream* Answers = nullptr;
    std::ostream* Prompt = nullptr;
};

// Converts options.Inputs. Progress goes to progress (a line redrawn in
// place when it is a terminal), one result line per job to results. True
// when every job completed and every result line was written.
bool ConvertInputs(const TCliOptions& options, TKMPluginList& plugins, std::ostream& results, std::ostream& progress,
                   bool progressIsTerminal, const TCliQuestions& questions);
