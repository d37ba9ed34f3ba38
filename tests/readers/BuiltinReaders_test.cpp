// The registration records of the six built-in readers, one row each: their
// order in the table, the information each gives, and the entry functions it
// hands out through kmGetPluginFunc and kmGetPluginFuncEx.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "readers/AVIReader.h"
#include "readers/BitmapReader.h"
#include "readers/DirectShowReader.h"
#include "readers/PPMReader.h"
#include "readers/VFWAVIReader.h"
#include "readers/WaveReader.h"
#include "support/TestSupport.h"

namespace {

// The values are written out as literals instead of being taken from the descriptors, so a change
// to a descriptor fails here until its row is changed too.
struct TExpected {
    const char* Name;
    int32_t Priority;
    uint32_t StreamTypes;
    const char* Description;
    const char* FileFilter;
    // When false, the record's GetPluginFuncEx must be null and the lookups by index are skipped
    // for that row.
    bool HasFuncEx;
    bool FuncExGivesGetPluginFunc;  // the WAVE reader answers 0 for its own GetPluginFunc
    const char* Extension;          // of a file name the reader would try
};

// A reader's record and entry functions as its descriptor makes them, beside what they must be.
struct TRow {
    TKM_PluginClass Class;
    // These five pointers come straight from the reader's template, not through its record, which
    // gives the table and index lookups something independent to be compared with.
    KMOpenFunc Open;
    KMCloseFunc Close;
    KMQueryFileInfoFunc QueryFileInfo;
    KMQueryStreamInfoFunc QueryStreamInfo;
    KMReadFunc Read;
    TExpected Expected;
};

// The descriptor's address is the template argument, so each descriptor names its own
// TBuiltinReader type with its own static functions.
template <const TBuiltinReaderDesc* Desc>
TRow Row(const TExpected& expected) {
    using R = TBuiltinReader<Desc>;
    // The values follow the order in which TRow declares its members. The expected values are
    // copied, so the temporary passed in by each entry of Rows may end.
    return {R::Class(), &R::Open, &R::Close, &R::QueryFileInfo, &R::QueryStreamInfo, &R::Read, expected};
}

constexpr uint32_t VideoAndAudio = KM_STREAM_VIDEO | KM_STREAM_AUDIO;

// In registration order.
const TRow Rows[] = {
    Row<&AVIReaderDesc>(
        {"AVI", 0, VideoAndAudio, "AVI2(OpenDML) File Reader", "AVI Movie(*.avi)|*.avi", true, true, ".avi"}),
    Row<&VFWAVIReaderDesc>(
        {"VFWAVI", -1, VideoAndAudio, "AVI VFW compatibility Reader", "AVI File(*.avi)|*.avi", false, false, ".avi"}),
    Row<&BitmapReaderDesc>(
        {"BMP", 0, KM_STREAM_VIDEO, "Bitmap File Reader", "BMP File(*.bmp)|*.bmp", false, false, ".bmp"}),
    Row<&PPMReaderDesc>({"PPM", 0, KM_STREAM_VIDEO, "PPM File Reader", "PPM File(*.ppm)|*.ppm", false, false, ".ppm"}),
    Row<&WaveReaderDesc>(
        {"WAVE", 0, KM_STREAM_AUDIO, "Wave File Reader", "Wave File(*.wav)|*.wav", true, false, ".wav"}),
    Row<&DirectShowReaderDesc>(
        {"DSHOW", -2, VideoAndAudio, "DirectShow Multimedia File Reader",
         "Compatible types(*.avi;*.mpg;*.mpeg;*.qt;*.mov;*.asf)|*.avi;*.mpg;*.mpeg;*.qt;*.mov;*.asf", false, false,
         ".mpg"}),
};

}  // namespace

TEST(BuiltinReaders, TheTableListsEachReaderInItsPlace) {
    const std::vector<TKM_PluginClass> classes = BuiltinReaderClasses();
    // This stops the test on a mismatch because the loop uses the same index for Rows, and a
    // longer class table would read past its end.
    ASSERT_EQ(classes.size(), std::size(Rows));
    for (size_t i = 0; i < classes.size(); ++i) {
        const TRow& row = Rows[i];
        SCOPED_TRACE(row.Expected.Name);
        EXPECT_STREQ(classes[i].Name, row.Expected.Name);
        // Comparing addresses catches an entry that has the right name but another reader's
        // functions.
        EXPECT_EQ(classes[i].GetPluginInfo, row.Class.GetPluginInfo);
        EXPECT_EQ(classes[i].GetPluginFunc, row.Class.GetPluginFunc);
        EXPECT_EQ(classes[i].GetPluginFuncEx, row.Class.GetPluginFuncEx);
        EXPECT_EQ(classes[i].Priority, row.Expected.Priority);
        EXPECT_EQ(classes[i].Disabled, 0);
    }
}

TEST(BuiltinReaders, InformationRecords) {
    for (const TRow& row : Rows) {
        SCOPED_TRACE(row.Expected.Name);
        // The size must match exactly, not just be large enough: 529 is refused as 527 is, while
        // sizeof info is accepted further down.
        for (uint32_t size : {0u, 527u, 529u}) {
            PluginInfoRecord info;
            // The nonzero fill makes a stray write of zeros visible. The copy is taken after Size
            // is set, so the comparison covers that field as well.
            std::memset(&info, 0xAB, sizeof info);
            info.Size = size;
            const PluginInfoRecord before = info;
            EXPECT_EQ(row.Class.GetPluginInfo(&info), KM_E_FAIL) << size;
            EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << size;
        }
        EXPECT_EQ(row.Class.GetPluginInfo(nullptr), KM_E_FAIL);

        PluginInfoRecord info{};
        // Size is an input and has to be set before the call; a record left at zero would be
        // refused, as the loop above shows.
        info.Size = sizeof info;
        ASSERT_EQ(row.Class.GetPluginInfo(&info), 0u);
        EXPECT_EQ(info.APIVersion, 2u);
        EXPECT_EQ(info.PluginVersion, 1u);
        EXPECT_EQ(info.StreamTypes, row.Expected.StreamTypes);
        EXPECT_STREQ(info.Description, row.Expected.Description);
        EXPECT_STREQ(info.FileFilter, row.Expected.FileFilter);
    }
}

TEST(BuiltinReaders, EntryFunctionsByTableAndByIndex) {
    for (const TRow& row : Rows) {
        SCOPED_TRACE(row.Expected.Name);
        PluginFunctionTable table{};
        // Sizes below and just above the real one must fail alike. The braces around sizeof
        // compile because it is a constant that fits in 32 bits.
        for (uint32_t size : {0u, 28u, 43u, uint32_t{sizeof table} + 1}) {
            table.Size = size;
            EXPECT_EQ(row.Class.GetPluginFunc(&table), KM_E_FAIL) << size;
        }
        table.Size = sizeof table;
        // A failure ends the test here, since the pointers copied next would have no successful
        // call behind them.
        ASSERT_EQ(row.Class.GetPluginFunc(&table), 0u);
        // The record is packed: its members are copied out before comparing.
        const KMOpenFunc open = table.Open;
        // EXPECT_EQ takes its arguments by reference, and a reference cannot safely bind to a
        // packed member that may be misaligned. The copies also serve the lookups by index below.
        const KMCloseFunc close = table.Close;
        const KMQueryFileInfoFunc queryFile = table.QueryFileInfo;
        const KMQueryStreamInfoFunc queryStream = table.QueryStreamInfo;
        const KMReadFunc read = table.Read;
        EXPECT_EQ(open, row.Open);
        EXPECT_EQ(close, row.Close);
        EXPECT_EQ(queryFile, row.QueryFileInfo);
        EXPECT_EQ(queryStream, row.QueryStreamInfo);
        EXPECT_EQ(read, row.Read);

        const KMGetPluginFuncExFunc lookup = row.Class.GetPluginFuncEx;
        // Only the AVI and WAVE rows go on past this block; for the other four the null pointer is
        // the whole check.
        if (!row.Expected.HasFuncEx) {
            EXPECT_EQ(lookup, nullptr);
            continue;
        }
        ASSERT_NE(lookup, nullptr);
        // The lookup returns void*, so the typed function pointers are cast to compare addresses.
        EXPECT_EQ(lookup(KM_FUNC_GETPLUGININFO), reinterpret_cast<void*>(row.Class.GetPluginInfo));
        EXPECT_EQ(lookup(KM_FUNC_GETPLUGINFUNC),
                  row.Expected.FuncExGivesGetPluginFunc ? reinterpret_cast<void*>(row.Class.GetPluginFunc) : nullptr);
        EXPECT_EQ(lookup(KM_FUNC_OPEN), reinterpret_cast<void*>(open));
        EXPECT_EQ(lookup(KM_FUNC_CLOSE), reinterpret_cast<void*>(close));
        EXPECT_EQ(lookup(KM_FUNC_QUERYFILEINFO), reinterpret_cast<void*>(queryFile));
        EXPECT_EQ(lookup(KM_FUNC_QUERYSTREAMINFO), reinterpret_cast<void*>(queryStream));
        EXPECT_EQ(lookup(KM_FUNC_READ), reinterpret_cast<void*>(read));
        // TRow holds no pointer for this function, so the test can only require that there is one.
        EXPECT_NE(lookup(KM_FUNC_READEX), nullptr);
        // An unknown index must give null, including values next to each other and values with the
        // top bit set, which a lookup using signed or masked indexes could mistake for known ones.
        for (uint32_t other : {0u, 1u, 6u, 8u, 0x80000007u, 0xFFFFFFFFu}) EXPECT_EQ(lookup(other), nullptr) << other;
    }
}

TEST(BuiltinReaders, NoHandleAndMissingFiles) {
    TTempDir dir;
    for (const TRow& row : Rows) {
        SCOPED_TRACE(row.Expected.Name);
        // Closing handle 0 succeeds, so cleanup code may close without first checking whether the
        // open worked.
        EXPECT_EQ(row.Close(0), 0u);
        const std::string name = std::string("missing") + row.Expected.Extension;
        // The first path lacks only the file, the second its directory too; for the AVI row both
        // end in missing.avi.
        for (const std::string& missing : {dir.File(name), "/nonexistent/" + name}) {
            KMHandle handle = 0;
            EXPECT_EQ(row.Open(missing.c_str(), &handle), KM_E_FAIL) << missing;
            EXPECT_EQ(handle, 0u);
            // A null handle pointer together with a missing file must still give the ordinary
            // failure code.
            EXPECT_EQ(row.Open(missing.c_str(), nullptr), KM_E_FAIL) << missing;
        }
        // Without an extension the result must be the same, so the failure does not depend on the
        // name looking like the reader's own type.
        EXPECT_EQ(row.Open(dir.File("missing").c_str(), nullptr), KM_E_FAIL);
    }
}
