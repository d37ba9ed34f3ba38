// The streaming-media interfaces the program's filters and the graph manager
// speak: filters, pins, enumerators, samples, allocators, clocks, the graph and
// its control, position and seeking interfaces, with their records, GUIDs and
// result codes. Written from the public slot orders and constant values.
// Nothing outside the process sees these records, so on a 64-bit system their
// pointers are 8 bytes wide and the records take their natural layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/Com.h"
#include "platform/wintypes.h"

using REFERENCE_TIME = int64_t;  // 100 ns units
using REFTIME = double;          // seconds
using OAFilterState = LONG;
using OAEVENT = LONG_PTR;
using HEVENT = DWORD_PTR;
using HSEMAPHORE = DWORD_PTR;
using BSTR = WCHAR*;
using DISPID = LONG;
using LCID = DWORD;

// ---- GUIDs -----------------------------------------------------------------

inline constexpr IID IID_IPersist = MakeGUID("0000010C-0000-0000-C000-000000000046");
// MakeGUID runs at compile time for these constants. A character that is no hex digit reaches the
// throw in Hex and stops the build, and a literal of another length does not bind to char[37]. The
// dashes are skipped without being checked.
inline constexpr IID IID_IDispatch = MakeGUID("00020400-0000-0000-C000-000000000046");
// Many identifiers below differ in Data1 alone: IID_IPin ends its first group in 91, IID_IEnumPins
// in 92. GUID comparison tests Data1 first, so such a pair is told apart at once.
inline constexpr IID IID_IPin = MakeGUID("56A86891-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IEnumPins = MakeGUID("56A86892-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IEnumFilters = MakeGUID("56A86893-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IBaseFilter = MakeGUID("56A86895-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IReferenceClock = MakeGUID("56A86897-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IMediaFilter = MakeGUID("56A86899-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IMediaSample = MakeGUID("56A8689A-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IMemAllocator = MakeGUID("56A8689C-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IMemInputPin = MakeGUID("56A8689D-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IFilterGraph = MakeGUID("56A8689F-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IMediaEventSink = MakeGUID("56A868A2-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IQualityControl = MakeGUID("56A868A5-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IGraphBuilder = MakeGUID("56A868A9-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IMediaControl = MakeGUID("56A868B1-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IMediaPosition = MakeGUID("56A868B2-0AD4-11CE-B03A-0020AF0BA770");
inline constexpr IID IID_IMediaSeeking = MakeGUID("36B73880-C2C8-11CF-8B46-00805F6CEF60");
inline constexpr IID IID_IMediaSample2 = MakeGUID("36B73884-C2C8-11CF-8B46-00805F6CEF60");
inline constexpr IID IID_IEnumMediaTypes = MakeGUID("89C31040-846B-11CE-97D3-00AA0055595A");

// PlatformClasses lists this identifier with CreateFilterGraph, so CoCreateInstance finds it
// without an earlier CoRegisterClass.
inline constexpr CLSID CLSID_FilterGraph = MakeGUID("E436EBB3-524F-11CE-9F53-0020AF0BA770");

// Data1 holds the four characters with the first in the lowest byte: 0x76 'v', 0x69 'i', 0x64 'd',
// 0x73 's' give 0x73646976.
inline constexpr GUID MEDIATYPE_Video = MakeGUID("73646976-0000-0010-8000-00AA00389B71");  // 'vids'
inline constexpr GUID MEDIATYPE_Audio = MakeGUID("73647561-0000-0010-8000-00AA00389B71");  // 'auds'
inline constexpr GUID MEDIASUBTYPE_RGB24 = MakeGUID("E436EB7D-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_PCM = MakeGUID("00000001-0000-0010-8000-00AA00389B71");
inline constexpr GUID FORMAT_VideoInfo = MakeGUID("05589F80-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID FORMAT_VideoInfo2 = MakeGUID("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA");
inline constexpr GUID FORMAT_WaveFormatEx = MakeGUID("05589F81-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID TIME_FORMAT_NONE = GUID_NULL;
inline constexpr GUID TIME_FORMAT_MEDIA_TIME = MakeGUID("7B785574-8C82-11CF-BC0C-00AA00AC74F6");

// ---- Result codes ------------------------------------------------------------

inline constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MakeHResult(0x80040200u);
// These codes have the top bit set, so FAILED holds for them. They share the 0x8004 prefix with
// CLASS_E_NOAGGREGATION (0x0110) and REGDB_E_CLASSNOTREG (0x0154), and starting at 0x0200 keeps
// them clear of both.
inline constexpr HRESULT VFW_E_INVALIDSUBTYPE = MakeHResult(0x80040201u);
inline constexpr HRESULT VFW_E_NEED_OWNER = MakeHResult(0x80040202u);
// An enumerator answers this when the list behind it has changed since it was made; Reset brings
// it back in step.
inline constexpr HRESULT VFW_E_ENUM_OUT_OF_SYNC = MakeHResult(0x80040203u);
inline constexpr HRESULT VFW_E_ALREADY_CONNECTED = MakeHResult(0x80040204u);
inline constexpr HRESULT VFW_E_FILTER_ACTIVE = MakeHResult(0x80040205u);
inline constexpr HRESULT VFW_E_NO_TYPES = MakeHResult(0x80040206u);
inline constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = MakeHResult(0x80040207u);
inline constexpr HRESULT VFW_E_INVALID_DIRECTION = MakeHResult(0x80040208u);
inline constexpr HRESULT VFW_E_NOT_CONNECTED = MakeHResult(0x80040209u);
inline constexpr HRESULT VFW_E_NO_ALLOCATOR = MakeHResult(0x8004020Au);
inline constexpr HRESULT VFW_E_RUNTIME_ERROR = MakeHResult(0x8004020Bu);
inline constexpr HRESULT VFW_E_BUFFER_NOTSET = MakeHResult(0x8004020Cu);
inline constexpr HRESULT VFW_E_BUFFER_OVERFLOW = MakeHResult(0x8004020Du);
inline constexpr HRESULT VFW_E_BADALIGN = MakeHResult(0x8004020Eu);
inline constexpr HRESULT VFW_E_ALREADY_COMMITTED = MakeHResult(0x8004020Fu);
inline constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = MakeHResult(0x80040210u);
inline constexpr HRESULT VFW_E_NOT_COMMITTED = MakeHResult(0x80040211u);
inline constexpr HRESULT VFW_E_SIZENOTSET = MakeHResult(0x80040212u);
inline constexpr HRESULT VFW_E_NO_CLOCK = MakeHResult(0x80040213u);
inline constexpr HRESULT VFW_E_NO_SINK = MakeHResult(0x80040214u);
inline constexpr HRESULT VFW_E_NO_INTERFACE = MakeHResult(0x80040215u);
inline constexpr HRESULT VFW_E_NOT_FOUND = MakeHResult(0x80040216u);
inline constexpr HRESULT VFW_E_CANNOT_CONNECT = MakeHResult(0x80040217u);
inline constexpr HRESULT VFW_E_CANNOT_RENDER = MakeHResult(0x80040218u);
inline constexpr HRESULT VFW_E_CHANGING_FORMAT = MakeHResult(0x80040219u);
// The numbers jump here from 0x0219 to 0x0223, and again further down, so a code cannot be worked
// out from its place in the list.
inline constexpr HRESULT VFW_E_STATE_CHANGED = MakeHResult(0x80040223u);
inline constexpr HRESULT VFW_E_NOT_STOPPED = MakeHResult(0x80040224u);
inline constexpr HRESULT VFW_E_NOT_PAUSED = MakeHResult(0x80040225u);
inline constexpr HRESULT VFW_E_NOT_RUNNING = MakeHResult(0x80040226u);
inline constexpr HRESULT VFW_E_WRONG_STATE = MakeHResult(0x80040227u);
inline constexpr HRESULT VFW_E_START_TIME_AFTER_END = MakeHResult(0x80040228u);
inline constexpr HRESULT VFW_E_INVALID_RECT = MakeHResult(0x80040229u);
inline constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = MakeHResult(0x8004022Au);
inline constexpr HRESULT VFW_E_SAMPLE_REJECTED = MakeHResult(0x8004022Bu);
inline constexpr HRESULT VFW_E_SAMPLE_REJECTED_EOS = MakeHResult(0x8004022Cu);
inline constexpr HRESULT VFW_E_DUPLICATE_NAME = MakeHResult(0x8004022Du);
inline constexpr HRESULT VFW_E_TIMEOUT = MakeHResult(0x8004022Eu);
inline constexpr HRESULT VFW_E_INVALID_FILE_FORMAT = MakeHResult(0x8004022Fu);
inline constexpr HRESULT VFW_E_ENUM_OUT_OF_RANGE = MakeHResult(0x80040230u);
inline constexpr HRESULT VFW_E_CIRCULAR_GRAPH = MakeHResult(0x80040231u);
inline constexpr HRESULT VFW_E_NOT_ALLOWED_TO_SAVE = MakeHResult(0x80040232u);
inline constexpr HRESULT VFW_E_TIME_ALREADY_PASSED = MakeHResult(0x80040233u);
inline constexpr HRESULT VFW_E_ALREADY_CANCELLED = MakeHResult(0x80040234u);
inline constexpr HRESULT VFW_E_CORRUPT_GRAPH_FILE = MakeHResult(0x80040235u);
inline constexpr HRESULT VFW_E_ADVISE_ALREADY_SET = MakeHResult(0x80040236u);
inline constexpr HRESULT VFW_E_UNKNOWN_FILE_TYPE = MakeHResult(0x80040240u);
inline constexpr HRESULT VFW_E_CANNOT_LOAD_SOURCE_FILTER = MakeHResult(0x80040241u);
inline constexpr HRESULT VFW_E_FILE_TOO_SHORT = MakeHResult(0x80040243u);
inline constexpr HRESULT VFW_E_INVALID_FILE_VERSION = MakeHResult(0x80040244u);
inline constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = MakeHResult(0x80040249u);
inline constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = MakeHResult(0x80040251u);
inline constexpr HRESULT VFW_E_NO_TIME_FORMAT_SET = MakeHResult(0x80040252u);
inline constexpr HRESULT VFW_E_NOT_IN_GRAPH = MakeHResult(0x8004025Fu);
inline constexpr HRESULT VFW_E_NO_TIME_FORMAT = MakeHResult(0x80040261u);
inline constexpr HRESULT VFW_E_UNSUPPORTED_STREAM = MakeHResult(0x80040265u);

// ---- Enumerations and flags --------------------------------------------------

enum PIN_DIRECTION : int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
// The fixed 32-bit base keeps the enumeration the size of a LONG, which lets OAFilterState carry
// the same three values.
enum FILTER_STATE : int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum QualityMessageType : int32_t { Famine = 0, Flood = 1 };

// Events a filter sends to the graph (IMediaEventSink::Notify).
inline constexpr LONG EC_COMPLETE = 0x01;
inline constexpr LONG EC_USERABORT = 0x02;
inline constexpr LONG EC_ERRORABORT = 0x03;

// IMemAllocator::GetBuffer flags.
inline constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 0x1;
inline constexpr DWORD AM_GBF_NOTASYNCPOINT = 0x2;
// With this flag GetBuffer returns VFW_E_TIMEOUT when no buffer is free, instead of blocking until
// a sample comes back.
inline constexpr DWORD AM_GBF_NOWAIT = 0x4;

// AM_SAMPLE2_PROPERTIES::dwSampleFlags.
inline constexpr DWORD AM_SAMPLE_SPLICEPOINT = 0x01;
inline constexpr DWORD AM_SAMPLE_PREROLL = 0x02;
inline constexpr DWORD AM_SAMPLE_DATADISCONTINUITY = 0x04;
inline constexpr DWORD AM_SAMPLE_TYPECHANGED = 0x08;
// Start and stop times have separate validity bits: a sample with only a start carries 0x10, one
// with both carries 0x110. Without the bit, the matching time field has no meaning.
inline constexpr DWORD AM_SAMPLE_TIMEVALID = 0x10;
inline constexpr DWORD AM_SAMPLE_TIMEDISCONTINUITY = 0x40;
inline constexpr DWORD AM_SAMPLE_FLUSH_ON_PAUSE = 0x80;
inline constexpr DWORD AM_SAMPLE_STOPVALID = 0x100;

// IMediaSeeking capabilities and SetPositions flags.
inline constexpr DWORD AM_SEEKING_CanSeekAbsolute = 0x1;
// Capability bits and SetPositions flags are separate sets that reuse the same values: 0x4 is
// CanSeekBackwards here but SeekToKeyFrame among the flags.
inline constexpr DWORD AM_SEEKING_CanSeekForwards = 0x2;
inline constexpr DWORD AM_SEEKING_CanSeekBackwards = 0x4;
inline constexpr DWORD AM_SEEKING_CanGetCurrentPos = 0x8;
inline constexpr DWORD AM_SEEKING_CanGetStopPos = 0x10;
inline constexpr DWORD AM_SEEKING_CanGetDuration = 0x20;
inline constexpr DWORD AM_SEEKING_NoPositioning = 0x0;
inline constexpr DWORD AM_SEEKING_AbsolutePositioning = 0x1;
inline constexpr DWORD AM_SEEKING_RelativePositioning = 0x2;
inline constexpr DWORD AM_SEEKING_IncrementalPositioning = 0x3;
// The low two bits are one field, not two flags. Mask first, then compare: 0x5 & 0x3 is 0x1,
// absolute with SeekToKeyFrame. Testing 0x3 for the absolute bit alone would take an incremental
// seek for an absolute one.
inline constexpr DWORD AM_SEEKING_PositioningBitsMask = 0x3;
inline constexpr DWORD AM_SEEKING_SeekToKeyFrame = 0x4;
inline constexpr DWORD AM_SEEKING_ReturnTime = 0x8;
inline constexpr DWORD AM_SEEKING_Segment = 0x10;
inline constexpr DWORD AM_SEEKING_NoFlush = 0x20;

// ---- Records -------------------------------------------------------------------

struct AM_MEDIA_TYPE {
    // Assigning this record copies the two pointers, not what they point to. An independent copy
    // needs its own CoTaskMemAlloc block for the format and an AddRef on pUnk; otherwise two
    // owners free one block.
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    // Meaningful when bFixedSizeSamples is set; for samples of varying size it does not describe
    // the data.
    ULONG lSampleSize;
    // Names the structure behind pbFormat. Check it and cbFormat before casting: FORMAT_VideoInfo
    // needs at least 88 bytes, FORMAT_VideoInfo2 at least 112.
    GUID formattype;
    IUnknown* pUnk;  // counted
    ULONG cbFormat;
    BYTE* pbFormat;  // CoTaskMemAlloc block of cbFormat bytes
};

struct ALLOCATOR_PROPERTIES {
    LONG cBuffers;
    LONG cbBuffer;
    LONG cbAlign;
    // Comes on top of cbBuffer, ahead of the data: cbBuffer 1000 with cbPrefix 16 takes 1016 bytes
    // per buffer before alignment.
    LONG cbPrefix;
};

struct AM_SAMPLE2_PROPERTIES {
    // Lets a caller exchange just the front of the record: 16 covers the fields through lActual,
    // and 32 also takes in tStart and tStop.
    DWORD cbData;  // bytes of this record that are meaningful
    DWORD dwTypeSpecificFlags;
    DWORD dwSampleFlags;
    // Bytes in use, as against cbBuffer, the capacity; it must not exceed that capacity.
    LONG lActual;
    REFERENCE_TIME tStart;
    REFERENCE_TIME tStop;
    DWORD dwStreamId;
    // Null unless the format changes with this sample. When read through GetProperties it still
    // belongs to the sample, so the reader does not free it.
    AM_MEDIA_TYPE* pMediaType;
    BYTE* pbBuffer;
    LONG cbBuffer;
};

struct IBaseFilter;
struct IFilterGraph;

struct PIN_INFO {
    IBaseFilter* pFilter;  // counted
    PIN_DIRECTION dir;
    // Room for 127 characters and the terminator; a longer name has to be cut before it is stored
    // here.
    WCHAR achName[128];
};

struct FILTER_INFO {
    WCHAR achName[128];
    // Null while the filter belongs to no graph, so test it before releasing.
    IFilterGraph* pGraph;  // counted
};

struct Quality {
    QualityMessageType Type;
    // In thousandths of the present data rate: 1000 asks for no change, 800 for a fifth less.
    LONG Proportion;
    // In 100 ns units, positive when samples arrive late: 400000 means 40 ms behind.
    REFERENCE_TIME Late;
    REFERENCE_TIME TimeStamp;
};

// Format blocks (FORMAT_VideoInfo, FORMAT_VideoInfo2); byte layouts as on disk.
struct VIDEOINFOHEADER {
    RECT32 rcSource;
    RECT32 rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    // Frame duration in 100 ns units: 25 frames per second gives 400000. Rates such as 30000/1001
    // do not fit a whole number, so times added up from this value drift.
    REFERENCE_TIME AvgTimePerFrame;
    // Comes last because colour masks or a palette may follow it in the format block, which makes
    // cbFormat larger than the structure.
    BITMAPINFOHEADER bmiHeader;
};

struct VIDEOINFOHEADER2 {
    RECT32 rcSource;
    RECT32 rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    DWORD dwInterlaceFlags;
    DWORD dwCopyProtectFlags;
    // The shape of the whole picture, not of one pixel: 720x576 with 16 and 9 here is shown as
    // 1024x576.
    DWORD dwPictAspectRatioX;
    DWORD dwPictAspectRatioY;
    DWORD dwControlFlags;
    DWORD dwReserved2;
    // Sits at byte 72, not 48 as in VIDEOINFOHEADER, so reading one format through the other's
    // structure yields garbage dimensions.
    BITMAPINFOHEADER bmiHeader;
};

// The sizes assume 8-byte pointers. The fields through formattype end at 44 + 16 = 60, and 4 bytes
// of padding bring pUnk to 64; with 4-byte pointers it would sit at 60 and the build would stop
// here.
static_assert(sizeof(AM_MEDIA_TYPE) == 88);
static_assert(offsetof(AM_MEDIA_TYPE, formattype) == 44);
static_assert(offsetof(AM_MEDIA_TYPE, pUnk) == 64);
static_assert(sizeof(ALLOCATOR_PROPERTIES) == 16);
static_assert(sizeof(AM_SAMPLE2_PROPERTIES) == 64);
static_assert(offsetof(AM_SAMPLE2_PROPERTIES, tStart) == 16);
// dwStreamId ends at 36, so 4 bytes of padding come before the pointer.
static_assert(offsetof(AM_SAMPLE2_PROPERTIES, pMediaType) == 40);
static_assert(offsetof(AM_SAMPLE2_PROPERTIES, cbBuffer) == 56);
// 8 for the pointer, 4 for the direction and 256 for the name make 268, rounded up to 272 for
// pointer alignment.
static_assert(sizeof(PIN_INFO) == 272);
static_assert(sizeof(FILTER_INFO) == 264);
static_assert(sizeof(Quality) == 24);
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48);
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == 72);
// Two rectangles (32), two rates (8), the frame time (8) and six DWORDs (24) put bmiHeader at 72,
// and its 40 bytes end at 112.
static_assert(sizeof(VIDEOINFOHEADER2) == 112);

// ---- Interfaces ------------------------------------------------------------------

struct IPin;
struct IEnumPins;
struct IEnumFilters;
struct IEnumMediaTypes;
struct IMediaSample;
struct IReferenceClock;
struct ITypeInfo;
struct DISPPARAMS;
struct VARIANT;
struct EXCEPINFO;

struct IPersist : IUnknown {
    // A derived interface has to declare its own InterfaceId. Without one it would inherit this
    // constant, and FindInterfaceIn would answer for the wrong interface.
    static constexpr IID InterfaceId = IID_IPersist;
    virtual HRESULT GetClassID(CLSID* classId) = 0;

protected:
    // Protected and not virtual: delete through an interface pointer does not compile, so lifetime
    // goes through Release, and no destructor slot is added to the virtual table.
    ~IPersist() = default;
};

struct IMediaFilter : IPersist {
    static constexpr IID InterfaceId = IID_IMediaFilter;
    using ParentInterface = IPersist;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause() = 0;
    // start is the clock time at which stream time is zero. With start at 50000000, a sample
    // stamped 10000000 is due when the clock reads 60000000.
    virtual HRESULT Run(REFERENCE_TIME start) = 0;
    // Pause and Run may return before the change is complete; this waits up to timeoutMs for it to
    // finish.
    virtual HRESULT GetState(DWORD timeoutMs, FILTER_STATE* state) = 0;
    // A null clock is allowed and means running unsynchronised, with samples handled as they come.
    virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;
    virtual HRESULT GetSyncSource(IReferenceClock** clock) = 0;

protected:
    ~IMediaFilter() = default;
};

// FindInterfaceIn follows the ParentInterface names, here IBaseFilter, IMediaFilter, IPersist, and
// compares InterfaceId at each step. Leaving the name out here would inherit IMediaFilter's, and a
// query for IID_IMediaFilter would be passed over.
struct IBaseFilter : IMediaFilter {
    static constexpr IID InterfaceId = IID_IBaseFilter;
    using ParentInterface = IMediaFilter;
    virtual HRESULT EnumPins(IEnumPins** pins) = 0;
    // Takes the identifier that IPin::QueryId hands out, which need not equal the name in
    // PIN_INFO.
    virtual HRESULT FindPin(LPCWSTR id, IPin** pin) = 0;
    virtual HRESULT QueryFilterInfo(FILTER_INFO* info) = 0;
    // A null graph tells the filter it is leaving. The filter keeps the graph pointer without
    // AddRef, because the graph holds references to its filters and a counted pointer back would
    // keep both alive for good.
    virtual HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
    virtual HRESULT QueryVendorInfo(LPWSTR* vendorInfo) = 0;

protected:
    ~IBaseFilter() = default;
};

struct IPin : IUnknown {
    static constexpr IID InterfaceId = IID_IPin;
    // Called on the output pin, which then offers a type to the other pin through
    // ReceiveConnection. The type may be null or partly filled in, leaving the pins to agree on
    // the rest.
    virtual HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT ConnectedTo(IPin** pin) = 0;
    // Fills a record the caller provides; the caller then frees its format block and releases
    // pUnk.
    virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT QueryPinInfo(PIN_INFO* info) = 0;
    virtual HRESULT QueryDirection(PIN_DIRECTION* direction) = 0;
    // The string is task memory that the caller frees with CoTaskMemFree.
    virtual HRESULT QueryId(LPWSTR* id) = 0;
    // Refusal is S_FALSE, which SUCCEEDED accepts because 1 >= 0. Compare with S_OK instead.
    virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT EnumMediaTypes(IEnumMediaTypes** types) = 0;
    virtual HRESULT QueryInternalConnections(IPin** pins, ULONG* count) = 0;
    // Travels downstream in order with the samples, after the last Receive.
    virtual HRESULT EndOfStream() = 0;
    // Opens a flush that lasts until EndFlush: waiting calls are let go and samples are refused in
    // between. It has to come in from outside the streaming thread, which may itself be blocked in
    // Receive.
    virtual HRESULT BeginFlush() = 0;
    virtual HRESULT EndFlush() = 0;
    virtual HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) = 0;

protected:
    ~IPin() = default;
};

// The enumerators share one shape: Next hands out up to count items (each
// with one reference, or a record the caller frees), Skip passes some, Reset
// starts over and Clone copies the enumerator where it stands.
template <class TItem, class TSelf>
struct IEnumOf : IUnknown {
    // Returns S_OK when count items were delivered and S_FALSE when fewer were, so the loop
    // condition must test for S_OK. A null fetched is acceptable just for a count of 1.
    virtual HRESULT Next(ULONG count, TItem* items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    // TSelf is the derived enumerator, so the clone comes back with its own interface type and
    // needs no cast.
    virtual HRESULT Clone(TSelf** clone) = 0;

protected:
    ~IEnumOf() = default;
};

struct IEnumPins : IEnumOf<IPin*, IEnumPins> {
    static constexpr IID InterfaceId = IID_IEnumPins;

protected:
    ~IEnumPins() = default;
};

// The items are pointers to records allocated for the caller, who frees the format block, releases
// pUnk and then frees the record itself.
struct IEnumMediaTypes : IEnumOf<AM_MEDIA_TYPE*, IEnumMediaTypes> {
    static constexpr IID InterfaceId = IID_IEnumMediaTypes;

protected:
    ~IEnumMediaTypes() = default;
};

struct IEnumFilters : IEnumOf<IBaseFilter*, IEnumFilters> {
    static constexpr IID InterfaceId = IID_IEnumFilters;

protected:
    ~IEnumFilters() = default;
};

struct IQualityControl : IUnknown {
    static constexpr IID InterfaceId = IID_IQualityControl;
    virtual HRESULT Notify(IBaseFilter* sender, Quality quality) = 0;
    virtual HRESULT SetSink(IQualityControl* sink) = 0;

protected:
    ~IQualityControl() = default;
};

struct IReferenceClock : IUnknown {
    static constexpr IID InterfaceId = IID_IReferenceClock;
    virtual HRESULT GetTime(REFERENCE_TIME* time) = 0;
    // Fires once, at baseTime + streamTime: 50000000 and 10000000 give 60000000. The cookie lets
    // Unadvise cancel the request before then.
    virtual HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event, DWORD_PTR* cookie) = 0;
    // Releases the semaphore once per period until Unadvise is called with the cookie.
    virtual HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME period, HSEMAPHORE semaphore,
                                   DWORD_PTR* cookie) = 0;
    virtual HRESULT Unadvise(DWORD_PTR cookie) = 0;

protected:
    ~IReferenceClock() = default;
};

struct IMediaSample : IUnknown {
    static constexpr IID InterfaceId = IID_IMediaSample;
    virtual HRESULT GetPointer(BYTE** buffer) = 0;
    // Gives the capacity as a plain number, not a status; the bytes in use come from
    // GetActualDataLength.
    virtual LONG GetSize() = 0;
    virtual HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) = 0;
    // Times go in by pointer so that null can clear them; GetTime then reports
    // VFW_E_SAMPLE_TIME_NOT_SET.
    virtual HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) = 0;
    virtual HRESULT IsSyncPoint() = 0;
    virtual HRESULT SetSyncPoint(BOOL syncPoint) = 0;
    virtual HRESULT IsPreroll() = 0;
    virtual HRESULT SetPreroll(BOOL preroll) = 0;
    virtual LONG GetActualDataLength() = 0;
    virtual HRESULT SetActualDataLength(LONG length) = 0;
    // S_FALSE with a null pointer means the format has not changed. Otherwise the caller receives
    // a copy and has to free it.
    virtual HRESULT GetMediaType(AM_MEDIA_TYPE** type) = 0;
    virtual HRESULT SetMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT IsDiscontinuity() = 0;
    virtual HRESULT SetDiscontinuity(BOOL discontinuity) = 0;
    // Positions within the stream, such as frame numbers, independent of the presentation times of
    // GetTime.
    virtual HRESULT GetMediaTime(LONGLONG* start, LONGLONG* stop) = 0;
    virtual HRESULT SetMediaTime(LONGLONG* start, LONGLONG* stop) = 0;

protected:
    ~IMediaSample() = default;
};

struct IMediaSample2 : IMediaSample {
    static constexpr IID InterfaceId = IID_IMediaSample2;
    using ParentInterface = IMediaSample;
    // properties points at an AM_SAMPLE2_PROPERTIES, and size says how many of its bytes the
    // caller has room for.
    virtual HRESULT GetProperties(DWORD size, BYTE* properties) = 0;
    virtual HRESULT SetProperties(DWORD size, const BYTE* properties) = 0;

protected:
    ~IMediaSample2() = default;
};

struct IMemAllocator : IUnknown {
    static constexpr IID InterfaceId = IID_IMemAllocator;
    // The allocator may settle on other values than requested, so the caller checks actual before
    // relying on them. It is refused while memory is committed or buffers are still out.
    virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) = 0;
    virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* properties) = 0;
    virtual HRESULT Commit() = 0;
    // Makes further GetBuffer calls fail with VFW_E_NOT_COMMITTED and wakes those waiting. Samples
    // still held downstream stay usable until they are released.
    virtual HRESULT Decommit() = 0;
    virtual HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) = 0;
    // Called by a sample whose last reference has gone, to return to the pool; users of a sample
    // call its Release.
    virtual HRESULT ReleaseBuffer(IMediaSample* sample) = 0;

protected:
    ~IMemAllocator() = default;
};

struct IMemInputPin : IUnknown {
    static constexpr IID InterfaceId = IID_IMemInputPin;
    virtual HRESULT GetAllocator(IMemAllocator** allocator) = 0;
    // Announces the allocator finally chosen. With readOnly set, the receiving pin must not alter
    // the buffers in place.
    virtual HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) = 0;
    virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) = 0;
    // S_OK asks for more, while S_FALSE tells the sender to stop, as during a flush. A sender that
    // tests only FAILED would keep pushing.
    virtual HRESULT Receive(IMediaSample* sample) = 0;
    virtual HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) = 0;
    virtual HRESULT ReceiveCanBlock() = 0;

protected:
    ~IMemInputPin() = default;
};

struct IFilterGraph : IUnknown {
    static constexpr IID InterfaceId = IID_IFilterGraph;
    virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
    virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
    virtual HRESULT EnumFilters(IEnumFilters** filters) = 0;
    virtual HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) = 0;
    // Joins exactly these two pins, whereas IGraphBuilder::Connect may put further filters between
    // them.
    virtual HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT Reconnect(IPin* pin) = 0;
    virtual HRESULT Disconnect(IPin* pin) = 0;
    virtual HRESULT SetDefaultSyncSource() = 0;

protected:
    ~IFilterGraph() = default;
};

// The new methods follow the inherited slots: IUnknown takes 0 to 2, IFilterGraph 3 to 10, so
// Connect is slot 11. Inserting or moving a method shifts those after it.
struct IGraphBuilder : IFilterGraph {
    static constexpr IID InterfaceId = IID_IGraphBuilder;
    using ParentInterface = IFilterGraph;
    virtual HRESULT Connect(IPin* out, IPin* in) = 0;
    virtual HRESULT Render(IPin* out) = 0;
    virtual HRESULT RenderFile(LPCWSTR file, LPCWSTR playList) = 0;
    virtual HRESULT AddSourceFilter(LPCWSTR file, LPCWSTR filterName, IBaseFilter** filter) = 0;
    virtual HRESULT SetLogFile(DWORD_PTR file) = 0;
    virtual HRESULT Abort() = 0;
    virtual HRESULT ShouldOperationContinue() = 0;

protected:
    ~IGraphBuilder() = default;
};

struct IMediaEventSink : IUnknown {
    static constexpr IID InterfaceId = IID_IMediaEventSink;
    // The parameters are pointer-sized because their meaning depends on the event code and may
    // include an interface pointer.
    virtual HRESULT Notify(LONG eventCode, LONG_PTR param1, LONG_PTR param2) = 0;

protected:
    ~IMediaEventSink() = default;
};

// Automation base of the control and position interfaces; the program never
// calls through it, so the types it mentions stay opaque.
struct IDispatch : IUnknown {
    static constexpr IID InterfaceId = IID_IDispatch;
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, WCHAR** names, UINT count, LCID locale, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID member, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* exception, UINT* argumentError) = 0;

protected:
    ~IDispatch() = default;
};

struct IMediaControl : IDispatch {
    static constexpr IID InterfaceId = IID_IMediaControl;
    using ParentInterface = IDispatch;
    // Named like the IMediaFilter methods but in a separate slot table. In a class implementing
    // both, one Stop() or Pause() overrides both versions, while Run() and Run(REFERENCE_TIME)
    // remain two overloads.
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetState(LONG timeoutMs, OAFilterState* state) = 0;
    virtual HRESULT RenderFile(BSTR file) = 0;
    virtual HRESULT AddSourceFilter(BSTR file, IDispatch** filter) = 0;
    virtual HRESULT get_FilterCollection(IDispatch** collection) = 0;
    virtual HRESULT get_RegFilterCollection(IDispatch** collection) = 0;
    virtual HRESULT StopWhenReady() = 0;

protected:
    ~IMediaControl() = default;
};

struct IMediaPosition : IDispatch {
    static constexpr IID InterfaceId = IID_IMediaPosition;
    using ParentInterface = IDispatch;
    // Times here are seconds in a double, while IMediaSeeking counts 100 ns units in
    // TIME_FORMAT_MEDIA_TIME: 2.5 here is 25000000 there.
    virtual HRESULT get_Duration(REFTIME* length) = 0;
    virtual HRESULT put_CurrentPosition(REFTIME time) = 0;
    virtual HRESULT get_CurrentPosition(REFTIME* time) = 0;
    virtual HRESULT get_StopTime(REFTIME* time) = 0;
    virtual HRESULT put_StopTime(REFTIME time) = 0;
    virtual HRESULT get_PrerollTime(REFTIME* time) = 0;
    virtual HRESULT put_PrerollTime(REFTIME time) = 0;
    virtual HRESULT put_Rate(double rate) = 0;
    virtual HRESULT get_Rate(double* rate) = 0;
    // Automation truth values use -1 for true, so test for nonzero rather than for 1.
    virtual HRESULT CanSeekForward(LONG* canSeek) = 0;
    virtual HRESULT CanSeekBackward(LONG* canSeek) = 0;

protected:
    ~IMediaPosition() = default;
};

struct IMediaSeeking : IUnknown {
    static constexpr IID InterfaceId = IID_IMediaSeeking;
    virtual HRESULT GetCapabilities(DWORD* capabilities) = 0;
    // The argument goes both ways: the caller sets the bits it wants, and those not supported are
    // cleared. S_FALSE means that only some remain.
    virtual HRESULT CheckCapabilities(DWORD* capabilities) = 0;
    virtual HRESULT IsFormatSupported(const GUID* format) = 0;
    virtual HRESULT QueryPreferredFormat(GUID* format) = 0;
    virtual HRESULT GetTimeFormat(GUID* format) = 0;
    virtual HRESULT IsUsingTimeFormat(const GUID* format) = 0;
    // Changes the unit of the positions and durations exchanged below, so values obtained earlier
    // must be converted or read again.
    virtual HRESULT SetTimeFormat(const GUID* format) = 0;
    virtual HRESULT GetDuration(LONGLONG* duration) = 0;
    virtual HRESULT GetStopPosition(LONGLONG* stop) = 0;
    virtual HRESULT GetCurrentPosition(LONGLONG* current) = 0;
    virtual HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                      const GUID* sourceFormat) = 0;
    // Each position has its own flags. With NoPositioning that position is left alone; with
    // ReturnTime the resulting time is written back through the pointer.
    virtual HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) = 0;
    virtual HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) = 0;
    virtual HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) = 0;
    virtual HRESULT SetRate(double rate) = 0;
    virtual HRESULT GetRate(double* rate) = 0;
    virtual HRESULT GetPreroll(LONGLONG* preroll) = 0;

protected:
    ~IMediaSeeking() = default;
};

// ---- The program's own interfaces between its file source and its sink --------
// Nothing outside the process knows them; a filter that lacks them is used
// through the standard interfaces alone.

inline constexpr IID IID_IDeferredPicture = MakeGUID("DB95D232-55B5-449A-AB07-558AFDB6C9CD");
// An object without these interfaces answers E_NOINTERFACE, which ComQuery turns into an empty
// TComPtr, so callers can test for them cheaply.
inline constexpr IID IID_IPictureCarrier = MakeGUID("ED0FAE69-D65D-4B49-A433-0DB470370391");
inline constexpr IID IID_IStreamTimeline = MakeGUID("25E72370-3DEE-434E-BBCD-F866053B5C2D");

// A decoded picture the source has left unconverted: whoever holds it draws
// the 24-bit rows where they are wanted, so they are written only once.
struct IDeferredPicture : IUnknown {
    // The pitch given to Draw is signed, which allows bottom-up buffers. For 320x240 at 24 bits
    // the stride is 960, so top is buffer + 239 · 960 with pitch -960, and row 239 lands at the
    // buffer's start.
    static constexpr IID InterfaceId = IID_IDeferredPicture;
    // Rows from the top: row r at top + r · pitch, each the picture's full stride.
    virtual HRESULT Draw(BYTE* top, LONG_PTR pitch) = 0;

protected:
    ~IDeferredPicture() = default;
};

// A media sample that can carry a deferred picture in place of its bytes.
struct IPictureCarrier : IUnknown {
    // The picture's reference moves out with TakePicture, so a second call without a new
    // SetPicture finds none. As S_FALSE passes SUCCEEDED, test the returned pointer.
    static constexpr IID InterfaceId = IID_IPictureCarrier;
    // Takes a reference; null carries none.
    virtual HRESULT SetPicture(IDeferredPicture* picture) = 0;
    // Hands the carried reference over (S_FALSE and null when there is none).
    virtual HRESULT TakePicture(IDeferredPicture** picture) = 0;

protected:
    ~IPictureCarrier() = default;
};

// What an output pin knows of its stream's timeline beyond the media type.
struct IStreamTimeline : IUnknown {
    // A fraction keeps frame times free of drift: at 30000/1001, frame 30 starts at 30 · 10000000
    // · 1001 / 30000 = 10010000. Multiplying before dividing keeps the precision. GetLength counts
    // in the same units, so 300 frames last 10.01 seconds.
    static constexpr IID InterfaceId = IID_IStreamTimeline;
    // Frames (or samples) per second, exactly.
    virtual HRESULT GetRate(LONGLONG* numerator, LONGLONG* denominator) = 0;
    // Frames (or samples) from time zero to the end.
    virtual HRESULT GetLength(LONGLONG* units) = 0;
    // Packets decoded so far: grows while the stream makes progress.
    virtual HRESULT GetProgress(uint64_t* packets) = 0;
    // How the rate was chosen, in a line; valid as long as the pin.
    virtual HRESULT GetRateNote(const char** text) = 0;

protected:
    ~IStreamTimeline() = default;
};
