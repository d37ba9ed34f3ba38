// The filter graph manager: the graph that the program's own filters join.
// It makes the file source, connects pins directly (the source's pins decode
// already, so no filter goes between them), changes the state of every filter,
// reaches the stream position through the filters at the end of the graph,
// and keeps the events the filters report. CoCreateInstance(CLSID_FilterGraph)
// makes one.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/Sync.h"
#include "platform/graph/DShow.h"
#include "platform/graph/MediaPosition.h"

struct TGraphEvent {
    LONG Code;
    LONG_PTR Param1;
    LONG_PTR Param2;
};

class TFilterGraph final
    : public TImplements<TComBase, IGraphBuilder, TWithoutDispatch<IMediaControl>, TPlainMediaPosition, IMediaEventSink> {
public:
    TFilterGraph() : TImplements(true) {}
    ~TFilterGraph() override;

    // IFilterGraph
    HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override;
    HRESULT RemoveFilter(IBaseFilter* filter) override;
    HRESULT EnumFilters(IEnumFilters** filters) override;
    HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) override;
    HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* type) override;
    HRESULT Reconnect(IPin* pin) override;
    HRESULT Disconnect(IPin* pin) override;
    HRESULT SetDefaultSyncSource() override;
    // IGraphBuilder
    HRESULT Connect(IPin* out, IPin* in) override;
    HRESULT Render(IPin* out) override;
    HRESULT RenderFile(LPCWSTR file, LPCWSTR playList) override;
    HRESULT AddSourceFilter(LPCWSTR file, LPCWSTR filterName, IBaseFilter** filter) override;
    HRESULT SetLogFile(DWORD_PTR file) override;
    HRESULT Abort() override;
    HRESULT ShouldOperationContinue() override;

    // IMediaControl
    HRESULT Run() override;
    HRESULT Pause() override;
    HRESULT Stop() override;
    HRESULT GetState(LONG timeoutMs, OAFilterState* state) override;
    HRESULT RenderFile(BSTR file) override;
    HRESULT AddSourceFilter(BSTR file, IDispatch** filter) override;
    HRESULT get_FilterCollection(IDispatch** collection) override;
    HRESULT get_RegFilterCollection(IDispatch** collection) override;
    HRESULT StopWhenReady() override;

    // IMediaPosition: through the filters at the end of the graph.
    HRESULT get_Duration(REFTIME* length) override;
    HRESULT put_CurrentPosition(REFTIME time) override;
    HRESULT get_CurrentPosition(REFTIME* time) override;
    HRESULT CanSeekForward(LONG* canSeek) override;

    // IMediaEventSink: events are kept, the latest ones.
    HRESULT Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

    std::vector<TGraphEvent> Events();

private:
    struct TEntry {
        TComPtr<IBaseFilter> Filter;
        std::u16string Name;
    };
    // The filters, those at the end of the graph first.
    std::vector<IBaseFilter*> DownstreamFirst();
    // IMediaPosition of every filter at the end of the graph that offers it.
    std::vector<TComPtr<IMediaPosition>> EndPositions();
    HRESULT ChangeState(FILTER_STATE target);
    void StopFilters();

    TCriticalSection FLock;
    std::vector<TEntry> FFilters;
    FILTER_STATE FState = State_Stopped;
    std::mutex FEventLock;
    std::deque<TGraphEvent> FEvents;
};

// The class factory of CLSID_FilterGraph, one of the platform's own classes.
HRESULT CreateFilterGraph(REFIID iid, void** object);
