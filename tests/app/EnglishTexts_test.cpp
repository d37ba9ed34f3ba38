// The English form of the texts a user meets, with their arguments filled in:
// the job statuses and refusals, the errors every subsystem shares.
#include <gtest/gtest.h>

#include "app/ConvertJob.h"
#include "app/cli/CliConvert.h"
#include "avi/AVIFileReader.h"
#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Messages.h"
#include "base/Registry.h"
#include "media/DIB.h"
#include "platform/vcm/ReferenceFrames.h"
#include "plugin/KOMRI_Manager.h"
#include "plugin/ReaderHost.h"
#include "support/Languages.h"

// Looks messages up through Tr, fills in fixed arguments with Format where the text takes them,
// and compares the result character for character with the English sentence written beside it. The
// work has two stages: the table is built completely while the English messages are in force, and
// then one loop compares its rows. Rows do not depend on one another, so their order is free. A
// change to a message's wording, punctuation or placeholders has to be made in its row as well, or
// the comparison fails.
TEST(EnglishTexts, EachTextSaysInEnglishWhatHappened) {
    // Declared before the table because the Tr calls run while rows is being initialised. Moved
    // below it, the lookups would be over before this object exists. It is a named local so that
    // it lives to the end of the test and not just to the end of its own statement.
    TEnglishMessages english;
    // Numbers are chosen to show the formatting: 12.5 must come out as 12.50% and 1.5 as 1.50 s,
    // so two decimals and the literal percent sign are both checked. Values that are already text
    // go in as strings, such as the rate 44100/7 or the 30 seconds. Two rows check texts that are
    // put together: SJobLosses joins two finished sentences with a full stop and a space, and
    // SCliReferenceNote brings its own leading space, since it is appended directly to the
    // completed status.
    const struct {
        // Both are owning strings: a Format result is a temporary that must outlive its
        // initialiser, and EXPECT_EQ on two strings compares characters, where two char pointers
        // would be compared by address.
        std::string Shown, English;
    } rows[] = {
        {Tr(SJobOpening), "Opening the file..."},
        {Format(Tr(SJobVideoProgress), 12.5), "Writing video... 12.50%"},
        {Format(Tr(SJobAudioProgress), 100.0), "Writing audio... 100.00%"},
        {Tr(SJobCompleted), "Completed successfully"},
        {Tr(SJobAborted), "Aborted"},
        {Tr(SJobCannotCreateAVI), "Cannot create the AVI file"},
        {Tr(SJobCannotCreateStream), "Cannot create a stream in the AVI file"},
        {Tr(SJobCannotWrite), "Cannot write to the AVI file"},
        {Format(Tr(SJobPathTooLong), size_t(70000)),
         "The input's path is too long to be recorded in reference frames (70000 bytes); write uncompressed video "
         "instead"},
        {Tr(SJobOutputIsInput), "The output file is the input file; choose another output name"},
        {Tr(SJobOutputIsOtherInput), "The output file is the input of another job; choose another output name"},
        {Tr(SJobOutputIsLink), "The output file is a symbolic link and is not replaced"},
        {Tr(SJobOutputIsFolder), "The output file is a folder"},
        {Tr(SJobOutputNotRegular), "The output file is not a regular file"},
        {Tr(SJobOutputReadOnly), "The output file is read-only"},
        {Tr(SJobOutputExists), "The output file already exists"},
        {Tr(SJobOutputBusy), "Another conversion is writing the output file"},
        {Format(Tr(SJobBadPictureSize), 0u, 480u), "A picture size of 0 x 480 cannot be written to an AVI file"},
        {Format(Tr(SJobBadAudioFormat), "44100/7", 2u, 16u),
         "The audio format (44100/7 Hz, 2 channels, 16 bits) cannot be written to an AVI file"},
        {Format(Tr(SJobAudioShort), 1.5, 12000ull, 24000ull), "The audio is 1.50 s short (12000 of 24000 samples)"},
        {Format(Tr(SJobVideoReadsFailed), 6ll, 10ll), "Could not read 6 of 10 video frames"},
        {Format(Tr(SJobLosses), "Could not read 6 of 10 video frames", "The audio is 1.50 s short"),
         "Could not read 6 of 10 video frames. The audio is 1.50 s short"},
        {std::string(Tr(SJobCompleted)) + Tr(SCliReferenceNote),
         "Completed successfully (a reference AVI: play it through komri-mount)"},
        {Format(Tr(SKMReaderCrashed), "/r/crash.kmp", "SIGSEGV"), "Plug-in /r/crash.kmp crashed (SIGSEGV)"},
        {Format(Tr(SKMReaderExited), "/r/quit.kmp", 3), "Plug-in /r/quit.kmp exited (exit code 3)"},
        {Format(Tr(SKMReaderThrewText), "/r/x.kmp", "bad_alloc"), "Plug-in /r/x.kmp raised an exception (bad_alloc)"},
        {Format(Tr(SKMReaderTimedOut), "/r/hang.kmp", "30"), "Plug-in /r/hang.kmp did not answer within 30 seconds"},
        {Format(Tr(SKMReaderBrokeOff), "/r/x.kmp"), "Lost contact with the host process of plug-in /r/x.kmp"},
        {Format(Tr(SKMHostCannotStart), "/usr/bin/komri-reader-host", "No such file or directory"),
         "Cannot start the reader host /usr/bin/komri-reader-host (No such file or directory)"},
        {Format(Tr(SReferenceMissing), "/v/a.mp4"), "Referenced file /v/a.mp4 does not exist"},
        {Format(Tr(SReferencePastEnd), "/v/a.mp4", 250ll, 240ll), "Referenced file /v/a.mp4 has no frame 250 (it has 240 frames)"},
        {Format(Tr(SReferenceLoop), "/v/a.avi -> /v/b.avi -> /v/a.avi"),
         "The references form a loop: /v/a.avi -> /v/b.avi -> /v/a.avi"},
        {Format(Tr(SReferenceMoreFailures), 12ll), "12 more reference frames could not be read"},
        {Tr(SDivByZero), "Division by zero"},
        {Tr(SOutOfMemory), "Out of memory"},
        {Tr(SReadError), "Stream read error"},
        {Tr(SWriteError), "Stream write error"},
        {Format(Tr(SFCreateError), "/tmp/a.avi"), "Cannot create file /tmp/a.avi"},
        {Format(Tr(SFOpenError), "/tmp/a.mp4"), "Cannot open file /tmp/a.mp4"},
        {Tr(SIntfNotSupported), "Interface not supported"},
        {Format(Tr(SInvalidInteger), "12a"), "'12a' is not a valid integer"},
        {Format(Tr(SRegistryUnparsable), "/home/me/.config/komri/registry.ini", 3),
         "Cannot parse registry file /home/me/.config/komri/registry.ini (line 3)"},
        {Format(Tr(SKMCannotLoad), "/usr/lib/komri/readers/x.kmp"), "Cannot load plug-in /usr/lib/komri/readers/x.kmp"},
        {Format(Tr(SKMCannotOpen), "/tmp/a.mp4"), "Cannot open file /tmp/a.mp4"},
        {Tr(SKMNoInformation), "Cannot get the plug-in's information"},
        {Tr(SKMFileInformation), "Cannot get the file's information"},
        {Tr(SKMStreamInformation), "Cannot get the stream's information"},
        {Tr(SKMNotRegularFile), "Not a regular file"},
        {Tr(SAVIInvalidFile), "Invalid AVI file structure"},
        {Format(Tr(SAVIStreamNotFound), 2), "Stream 2 not found in the AVI file"},
        {Format(Tr(SDIBInvalidBitCount), 7), "Invalid bit count (7)"},
        {Format(Tr(SDIBTooLarge), 70000, 70000, 24), "Bitmap too large (70000 x 70000, 24 bits)"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run lists every differing text. The
    // failure message names the same two expressions for each row; the row is recognised by the
    // two strings printed with it.
    for (const auto& row : rows) EXPECT_EQ(row.Shown, row.English);
}
