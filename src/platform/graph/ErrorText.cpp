/*
 * Turns HRESULTs and system error numbers into translated, null-terminated UTF-8 text, and errno
 * values into HRESULTs. AMGetErrorTextA searches the streaming table, while FormatMessageA
 * searches the generic table and then the system error numbers, so a caller that wants text for
 * both kinds of code has to ask both. SystemErrors is read in both directions: from number to
 * errno for the text, and from errno to number in HResultFromErrno. A return of 0 means that no
 * text was written. The tables are constant, so the calls can come in any order.
 */
#include "platform/graph/ErrorText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "base/Exceptions.h"
#include "base/Messages.h"
#include "base/System.h"
#include "platform/graph/DShow.h"

namespace {

// Text holds the untranslated message. It goes through Tr at each lookup, not when the table is
// built.
struct TCodeText {
    HRESULT Code;
    const char* Text;
};

// Codes are compared whole, so the order of the rows has no effect as long as no code appears
// twice. A code without a row makes AMGetErrorTextA return 0.
constexpr TCodeText StreamingErrorTexts[] = {
    {VFW_E_INVALIDMEDIATYPE, KOMRI_TEXT("メディアの種類が正しくありません。")},
    {VFW_E_INVALIDSUBTYPE, KOMRI_TEXT("メディアのサブタイプが正しくありません。")},
    {VFW_E_NEED_OWNER, KOMRI_TEXT("このオブジェクトは集約の一部としてしか作れません。")},
    {VFW_E_ENUM_OUT_OF_SYNC, KOMRI_TEXT("列挙の途中で対象が変わりました。列挙をやり直してください。")},
    {VFW_E_ALREADY_CONNECTED, KOMRI_TEXT("ピンはすでに接続されています。")},
    {VFW_E_FILTER_ACTIVE, KOMRI_TEXT("フィルタが動作中のため実行できません。")},
    {VFW_E_NO_TYPES, KOMRI_TEXT("ピンが扱えるメディアの種類がありません。")},
    {VFW_E_NO_ACCEPTABLE_TYPES, KOMRI_TEXT("ピンの間で合うメディアの種類がありません。")},
    {VFW_E_INVALID_DIRECTION, KOMRI_TEXT("同じ向きのピンどうしは接続できません。")},
    {VFW_E_NOT_CONNECTED, KOMRI_TEXT("ピンが接続されていません。")},
    {VFW_E_NO_ALLOCATOR, KOMRI_TEXT("サンプルのバッファを割り当てるアロケータがありません。")},
    {VFW_E_RUNTIME_ERROR, KOMRI_TEXT("実行中にエラーが起きました。")},
    {VFW_E_BUFFER_NOTSET, KOMRI_TEXT("バッファの領域が決まっていません。")},
    {VFW_E_BUFFER_OVERFLOW, KOMRI_TEXT("データがバッファに収まりません。")},
    {VFW_E_BADALIGN, KOMRI_TEXT("アラインメントの値が正しくありません。")},
    {VFW_E_ALREADY_COMMITTED, KOMRI_TEXT("アロケータは確定済みのため変更できません。")},
    {VFW_E_BUFFERS_OUTSTANDING, KOMRI_TEXT("使用中のバッファが残っています。")},
    {VFW_E_NOT_COMMITTED, KOMRI_TEXT("アロケータが確定されていません。")},
    {VFW_E_SIZENOTSET, KOMRI_TEXT("バッファの数または大きさが設定されていません。")},
    {VFW_E_NO_CLOCK, KOMRI_TEXT("同期に使う時計がありません。")},
    {VFW_E_NO_SINK, KOMRI_TEXT("品質の通知先が設定されていません。")},
    {VFW_E_NO_INTERFACE, KOMRI_TEXT("必要なインターフェイスがありません。")},
    {VFW_E_NOT_FOUND, KOMRI_TEXT("指定されたものが見つかりません。")},
    {VFW_E_CANNOT_CONNECT, KOMRI_TEXT("ピンをつなぐ組み合わせが見つかりません。")},
    {VFW_E_CANNOT_RENDER, KOMRI_TEXT("このストリームを再生する組み合わせが見つかりません。")},
    {VFW_E_CHANGING_FORMAT, KOMRI_TEXT("形式を変えられません。")},
    {VFW_E_STATE_CHANGED, KOMRI_TEXT("状態が変わったため実行できません。")},
    {VFW_E_NOT_STOPPED, KOMRI_TEXT("フィルタが停止していないため実行できません。")},
    {VFW_E_NOT_PAUSED, KOMRI_TEXT("フィルタが一時停止していないため実行できません。")},
    {VFW_E_NOT_RUNNING, KOMRI_TEXT("フィルタが再生中でないため実行できません。")},
    {VFW_E_WRONG_STATE, KOMRI_TEXT("今の状態では実行できません。")},
    {VFW_E_START_TIME_AFTER_END, KOMRI_TEXT("開始時刻が終了時刻より後になっています。")},
    {VFW_E_INVALID_RECT, KOMRI_TEXT("矩形の指定が正しくありません。")},
    {VFW_E_TYPE_NOT_ACCEPTED, KOMRI_TEXT("このメディアの種類は受け付けられません。")},
    {VFW_E_SAMPLE_REJECTED, KOMRI_TEXT("サンプルを受け付けられません。")},
    {VFW_E_SAMPLE_REJECTED_EOS, KOMRI_TEXT("ストリームの終わりの後のサンプルは受け付けられません。")},
    {VFW_E_DUPLICATE_NAME, KOMRI_TEXT("同じ名前のフィルタがすでにあります。")},
    {VFW_E_TIMEOUT, KOMRI_TEXT("待ち時間内に終わりませんでした。")},
    {VFW_E_INVALID_FILE_FORMAT, KOMRI_TEXT("ファイルの形式が正しくありません。")},
    {VFW_E_ENUM_OUT_OF_RANGE, KOMRI_TEXT("列挙の範囲を超えています。")},
    {VFW_E_CIRCULAR_GRAPH, KOMRI_TEXT("フィルタのつながりが輪になっています。")},
    {VFW_E_NOT_ALLOWED_TO_SAVE, KOMRI_TEXT("今の状態では保存できません。")},
    {VFW_E_TIME_ALREADY_PASSED, KOMRI_TEXT("指定の時刻はすでに過ぎています。")},
    {VFW_E_ALREADY_CANCELLED, KOMRI_TEXT("すでに取り消されています。")},
    {VFW_E_CORRUPT_GRAPH_FILE, KOMRI_TEXT("グラフのファイルが壊れています。")},
    {VFW_E_ADVISE_ALREADY_SET, KOMRI_TEXT("通知はすでに設定されています。")},
    {VFW_E_UNKNOWN_FILE_TYPE, KOMRI_TEXT("ファイルの種類を判別できません。")},
    {VFW_E_CANNOT_LOAD_SOURCE_FILTER, KOMRI_TEXT("このファイルを読むソースフィルタを用意できません。")},
    {VFW_E_FILE_TOO_SHORT, KOMRI_TEXT("ファイルが途中で終わっています。")},
    {VFW_E_INVALID_FILE_VERSION, KOMRI_TEXT("ファイルの版が正しくありません。")},
    {VFW_E_SAMPLE_TIME_NOT_SET, KOMRI_TEXT("サンプルに時刻が設定されていません。")},
    {VFW_E_MEDIA_TIME_NOT_SET, KOMRI_TEXT("サンプルにメディア時間が設定されていません。")},
    {VFW_E_NO_TIME_FORMAT_SET, KOMRI_TEXT("時間の形式が設定されていません。")},
    {VFW_E_NOT_IN_GRAPH, KOMRI_TEXT("フィルタがグラフに加えられていません。")},
    {VFW_E_NO_TIME_FORMAT, KOMRI_TEXT("この時間の形式には対応していません。")},
    {VFW_E_UNSUPPORTED_STREAM, KOMRI_TEXT("このストリームの形式には対応していません。")},
};

// E_OUTOFMEMORY (0x8007000E) and E_INVALIDARG (0x80070057) also carry the system numbers 14 and
// 87. FormatMessageA looks here first, so the full codes get these texts, while a bare 14 or 87
// gets the errno text.
constexpr TCodeText GenericErrorTexts[] = {
    {E_NOTIMPL, KOMRI_TEXT("この操作は実装されていません。")},
    {E_NOINTERFACE, KOMRI_TEXT("要求されたインターフェイスはありません。")},
    {E_POINTER, KOMRI_TEXT("ポインタが正しくありません。")},
    {E_ABORT, KOMRI_TEXT("操作は中止されました。")},
    {E_FAIL, KOMRI_TEXT("原因を特定できないエラーです。")},
    {E_UNEXPECTED, KOMRI_TEXT("予期しないエラーが起きました。")},
    {E_OUTOFMEMORY, SOutOfMemory},
    {E_INVALIDARG, KOMRI_TEXT("引数が正しくありません。")},
    {CLASS_E_NOAGGREGATION, KOMRI_TEXT("このクラスは集約できません。")},
    {REGDB_E_CLASSNOTREG, KOMRI_TEXT("クラスが登録されていません。")},
};

// System error numbers and the errno values of the same meaning; the first
// row of an errno value is the one HResultFromErrno gives.
struct TSystemError {
    // Unique in the table, unlike Errno, so a number leads to one errno value.
    uint32_t Win32;
    int Errno;
};

// Moving rows can change results: ENOSPC now gives 39, but would give 112 if that row came first.
// Numbers that share an errno value, such as 2 and 3, also share their text.
constexpr TSystemError SystemErrors[] = {
    {2, ENOENT},          // file not found
    {3, ENOENT},          // path not found
    {4, EMFILE},          // too many open files
    {5, EACCES},          // access denied
    {6, EBADF},           // invalid handle
    {8, ENOMEM},          // not enough memory
    {14, ENOMEM},         // out of memory
    {19, EROFS},          // write protected
    {30, EIO},            // read fault
    {32, EBUSY},          // sharing violation
    {39, ENOSPC},         // disk full (handle)
    {50, ENOTSUP},        // not supported
    {80, EEXIST},         // file exists
    {87, EINVAL},         // invalid parameter
    {109, EPIPE},         // broken pipe
    {112, ENOSPC},        // disk full
    {145, ENOTEMPTY},     // folder not empty
    {183, EEXIST},        // already exists
    {206, ENAMETOOLONG},  // name too long
    {267, ENOTDIR},       // not a folder
    {1117, EIO},          // device input/output error
    {1460, ETIMEDOUT},    // timeout
};

// Linear search over [begin, end). It returns the table's own pointer, which the caller must not
// free, or null when no row matches.
const char* FindText(const TCodeText* begin, const TCodeText* end, HRESULT code) {
    for (const TCodeText* t = begin; t != end; ++t)
        if (t->Code == code) return t->Text;
    return nullptr;
}

// Copies text into buffer, cut at a UTF-8 character boundary so that it and
// the terminator fit; the bytes copied.
DWORD CopyText(std::string_view text, char* buffer, DWORD size) {
    // A size of 0 must be turned away here, because size - 1 below would wrap round to a huge
    // count.
    if (!buffer || size == 0) return 0;
    // The loop steps back while the first byte left out is a continuation byte (10xxxxxx). Two
    // three-byte characters with size 6 start at n = 5, go back over bytes 5 and 4, and stop at 3,
    // where the second character begins, so only the first is copied. When the whole text fits, n
    // equals text.size() and nothing is read past the end.
    size_t n = std::min<size_t>(text.size(), size - 1);
    while (n > 0 && n < text.size() && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<DWORD>(n);
}

// The system error number a message id names, or 0.
uint32_t SystemErrorNumber(DWORD messageId) {
    // A bare system number is taken as it is; 0 passes through and means none to the caller.
    if (messageId <= 0xFFFFu) return messageId;
    // The upper half must be exactly 0x8007, failure plus FACILITY_WIN32. For example 0x80070002
    // gives 2, while 0x80040154 belongs to another facility and gives 0.
    if ((messageId & 0xFFFF0000u) == (0x80000000u | (FACILITY_WIN32 << 16))) return messageId & 0xFFFFu;
    return 0;
}

}  // namespace

// Returns the bytes written without the terminator, or 0 for an unlisted code, a null buffer or a
// size of 0. No line end is added, unlike in FormatMessageA.
DWORD AMGetErrorTextA(HRESULT code, char* buffer, DWORD size) {
    const char* text = FindText(std::begin(StreamingErrorTexts), std::end(StreamingErrorTexts), code);
    return text ? CopyText(Tr(text), buffer, size) : 0;
}

// The source, language and insert arguments are ignored, and of the flags only
// FORMAT_MESSAGE_FROM_SYSTEM is tested. Text that is too long is cut to fit rather than refused.
DWORD FormatMessageA(DWORD flags, const void*, DWORD messageId, DWORD, char* buffer, DWORD size, void*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM)) return 0;
    std::string text;
    // DWORD is unsigned and the table holds signed HRESULTs; the cast lets codes with the top bit
    // set match.
    if (const char* generic =
            FindText(std::begin(GenericErrorTexts), std::end(GenericErrorTexts), static_cast<HRESULT>(messageId))) {
        text = Tr(generic);
    } else if (const uint32_t number = SystemErrorNumber(messageId)) {
        for (const TSystemError& e : SystemErrors)
            if (e.Win32 == number) {
                // The wording comes from the errno value, so a number without a row leaves text
                // empty.
                text = SystemErrorText(e.Errno);
                break;
            }
    }
    // Must come before the line end is added, or an unknown code would return a bare "\r\n" as if
    // it were a message.
    if (text.empty()) return 0;
    return CopyText(text + "\r\n", buffer, size);
}

// ENOENT becomes 0x80070002, which FormatMessageA can turn back into the text for ENOENT.
HRESULT HResultFromErrno(int error) {
    for (const TSystemError& e : SystemErrors)
        if (e.Errno == error) return HRESULT_FROM_WIN32(e.Win32);
    // Also the result for 0, which has no row, so call this only after a failure.
    return E_FAIL;
}
