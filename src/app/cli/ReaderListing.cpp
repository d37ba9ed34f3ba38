/*
 * Prints two reports: a table of the readers in search order, and a description of what one file
 * opens as. ListReaders first has DescribeReader turn every list item into a row of text, measures
 * the columns over all rows, and only then writes. PrintFileInfo opens the file through the list
 * and formats the stream records it gets, sharing the small text helpers with the table.
 */
#include "app/cli/ReaderListing.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/FileNames.h"
#include "base/Format.h"
#include "readers/DirectShowReader.h"

namespace {

// The record's fields are fixed arrays that a reader may fill to the last byte without a
// terminating zero, so the length is bounded by the capacity.
std::string FieldText(const char* field, size_t capacity) { return std::string(field, strnlen(field, capacity)); }

// Looks at the two stream bits only; a reader that sets neither is shown as "none".
std::string StreamNames(uint32_t streams) {
    if ((streams & 3) == 3) return "video+audio";
    if (streams & KM_STREAM_VIDEO) return "video";
    if (streams & KM_STREAM_AUDIO) return "audio";
    return "none";
}

// Where a library came from, as the listing names it.
std::string OriginText(TKMPluginOrigin origin) {
    switch (origin) {
        case TKMPluginOrigin::Registry: return "the registry store ([HKEY_CURRENT_USER\\Software\\KMPlugin])";
        case TKMPluginOrigin::ProgramFolder: return "the program's folder";
        case TKMPluginOrigin::UserFolder: return "the user's readers folder (~/.local/lib/komri/readers)";
        case TKMPluginOrigin::InstalledFolder: return "the installed readers folder";
        case TKMPluginOrigin::Added: return "--plugin";
        // Leaves the switch for the return below, which also gives the function a result for a
        // value outside the enumeration.
        case TKMPluginOrigin::Builtin: break;
    }
    return "built into the program";
}

// Holds finished text, so that column widths can be measured before the first line is written.
// Details are label and text pairs printed beneath the row.
struct TReaderRow {
    std::string Number, Name, Priority, Kind, Streams, Status;
    std::vector<std::pair<std::string, std::string>> Details;
};

// EnsureInfo has to succeed before GetInfo is used. When it fails the reader still gets a row,
// with its error as the status and no description, filter or claims.
TReaderRow DescribeReader(int index, TKMPluginListItem& item) {
    TReaderRow row;
    row.Number = std::to_string(index + 1);
    row.Name = item.Name;
    row.Priority = std::to_string(item.Priority);
    row.Kind = item.IsExternal ? "library" : "built-in";
    if (!item.EnsureInfo()) {
        row.Streams = "-";
        row.Status = "not usable: " + item.InfoError;
    } else {
        PluginInfoRecord info = item.GetInfo();
        row.Streams = StreamNames(info.StreamTypes);
        // The order matters: a disabled reader is reported as such even if it delivers no stream
        // either.
        if (!item.Enabled)
            row.Status = "disabled";
        else if ((info.StreamTypes & 3) == 0)
            row.Status = "never used: delivers no stream";
        else
            row.Status = "usable";
        row.Details.emplace_back("Description", FieldText(info.Description, sizeof info.Description));
        row.Details.emplace_back("Filter", FieldText(info.FileFilter, sizeof info.FileFilter));

        std::string claims;
        bool wild = false;
        for (const std::string& piece : item.Extensions()) {
            std::string ext = ExtractFileExt(piece);
            // A piece without an extension, or with ".*", names no particular type. It is
            // remembered as wild and left out of the claims.
            if (ext.empty() || ext == ".*") {
                wild = true;
                continue;
            }
            if (!claims.empty()) claims += ' ';
            claims += ext;
        }
        // Both remarks can apply. A reader with wildcards alone gets this text followed by the one
        // about matching any file; one with no pieces at all gets this text only.
        if (claims.empty()) claims = "no extension: tried after the readers that claim one";
        if (wild) claims += " (matches any file: sorted behind the others of its priority)";
        row.Details.emplace_back("Claims", claims);
    }
    // Stands outside the branches above, so a library that is not usable still shows its path and
    // where it was found.
    if (item.IsExternal) {
        row.Details.emplace_back("Library", item.LibraryPath);
        row.Details.emplace_back("Found in", OriginText(item.Origin));
        row.Details.emplace_back("Runs in", item.List.ReadersInProcess()
                                                ? "this program (KOMRI_READERS_IN_PROCESS=1)"
                                                : "a komri-reader-host process of its own");
    }
    return row;
}

// The comparison comes before the subtraction because the sizes are unsigned: text longer than
// width would otherwise ask for a huge number of blanks.
std::string Pad(const std::string& s, size_t width) { return s + std::string(width > s.size() ? width - s.size() : 0, ' '); }
std::string PadLeft(const std::string& s, size_t width) {
    return std::string(width > s.size() ? width - s.size() : 0, ' ') + s;
}

// 30000 over 1001 reads "30000/1001 (29.970) fps" and 25 over 1 reads "25 fps". A scale of 0 shows
// the bare fraction, without the division.
std::string RateText(uint32_t rate, uint32_t scale, const char* unit) {
    std::string text = scale == 1 ? std::to_string(rate) : std::to_string(rate) + "/" + std::to_string(scale);
    if (scale != 0 && scale != 1) text += Format(" (%.3f)", static_cast<double>(rate) / scale);
    return text + " " + unit;
}

std::string DurationText(uint64_t length, uint32_t rate, uint32_t scale) {
    if (rate == 0) return "unknown duration";
    return Format("%.3f s", static_cast<double>(length) * scale / rate);
}

}  // namespace

void ListReaders(TKMPluginList& list, std::ostream& out) {
    if (list.Count() == 0) {
        out << "No readers found.\n";
        return;
    }
    std::vector<TReaderRow> rows;
    for (int i = 0; i < list.Count(); ++i) rows.push_back(DescribeReader(i, list.SortedItems(i)));

    TReaderRow head{"#", "Name", "Priority", "Kind", "Streams", "Status", {}};
    // The widths start from the headings, so a column is never narrower than its title.
    size_t wNumber = head.Number.size(), wName = head.Name.size(), wPriority = head.Priority.size(),
           wKind = head.Kind.size(), wStreams = head.Streams.size();
    for (const TReaderRow& r : rows) {
        wNumber = std::max(wNumber, r.Number.size());
        wName = std::max(wName, r.Name.size());
        wPriority = std::max(wPriority, r.Priority.size());
        wKind = std::max(wKind, r.Kind.size());
        wStreams = std::max(wStreams, r.Streams.size());
    }
    auto line = [&](const TReaderRow& r) {
        out << PadLeft(r.Number, wNumber) << "  " << Pad(r.Name, wName) << "  " << PadLeft(r.Priority, wPriority)
            << "  " << Pad(r.Kind, wKind) << "  " << Pad(r.Streams, wStreams) << "  " << r.Status << "\n";
    };
    out << "Readers in the order they are tried (highest priority first; within one\n"
           "priority, the readers that claim the file's extension come first):\n\n";
    line(head);
    for (size_t i = 0; i < rows.size(); ++i) {
        const TReaderRow& r = rows[i];
        if (i > 0) out << "\n";
        line(r);
        // The indent places the details under the Name column. 13 holds the longest label,
        // "Description:", and one blank.
        for (const auto& [label, text] : r.Details)
            out << std::string(wNumber + 2, ' ') << Pad(label + ":", 13) << text << "\n";
    }
}

// The file is opened before anything is printed, so one that no reader opens leaves no partial
// report in out. The local shared pointer keeps it open while its records are read.
void PrintFileInfo(TKMPluginList& list, const std::string& fileName, std::ostream& out, const TVideoRate& frameRate) {
    std::shared_ptr<TKMFile> file = list.OpenFile(fileName, KM_STREAM_VIDEO | KM_STREAM_AUDIO);
    TKMPluginListItem& reader = file->Plugin();
    PluginInfoRecord info = reader.GetInfo();
    out << "File:    " << file->FileName() << "\n";
    out << "Reader:  " << reader.Name << " (" << FieldText(info.Description, sizeof info.Description) << ")\n";
    const uint32_t streams = file->FileInfo().Streams;
    if (streams & KM_STREAM_VIDEO) {
        const VideoStreamInfoRecord& v = file->VideoInfo();
        out << "Video:   " << v.Width << " x " << v.Height << ", " << v.BitCount << " bits, " << v.Length
            << " frames at " << RateText(v.Rate, v.Scale, "fps") << ", " << DurationText(v.Length, v.Rate, v.Scale)
            << "\n";
        // Why the general reader chose that rate (no plug-in record carries it).
        const std::string note = reader.IsExternal ? std::string() : DirectShowRateNote(file->FileName());
        if (!note.empty()) out << "         rate: " << note << "\n";
        // What a conversion would give the AVI, where that is not the reader's rate.
        const TVideoRate written = AVIVideoRate(v, frameRate);
        // The number of frames stays and only their rate changes, so the duration changes with it:
        // 250 frames last 10.000 s at 25 fps but 10.417 s at 24.
        if (written != TVideoRate{v.Rate, v.Scale})
            out << "AVI:     " << RateText(written.Rate, written.Scale, "fps")
                << (frameRate.Known() ? " (--frame-rate), " : " (the reader gives no rate), ")
                << DurationText(v.Length, written.Rate, written.Scale) << "\n";
    } else {
        out << "Video:   none\n";
    }
    if (streams & KM_STREAM_AUDIO) {
        const AudioStreamInfoRecord& a = file->AudioInfo();
        out << "Audio:   " << RateText(a.Rate, a.Scale, "Hz") << ", " << a.Channels << " channels, "
            << a.BitsPerSample << " bits, block " << a.BlockAlign << ", " << a.Length << " samples, "
            << DurationText(a.Length, a.Rate, a.Scale) << "\n";
    } else {
        out << "Audio:   none\n";
    }
}
