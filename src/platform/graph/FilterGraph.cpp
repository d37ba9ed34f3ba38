/*
 * Holds a list of joined filters and drives them as one. Filters enter FFilters through AddFilter,
 * straight from the caller or from AddSourceFilter, and ConnectDirect joins their pins. Run and
 * Pause go through ChangeState, Stop through StopFilters, and both take their order from
 * DownstreamFirst, which reads the live pin connections each time. FLock guards the list and the
 * state, FEventLock only the events, so a filter can report an event while a state change holds
 * FLock.
 */
#include "platform/graph/FilterGraph.h"

#include <algorithm>

#include "base/CodePage.h"
#include "platform/graph/FileSource.h"

namespace {

using TLock = std::lock_guard<TCriticalSection>;

// A success code: FAILED is false for it, so AddSourceFilter goes on when AddFilter returns it.
inline constexpr HRESULT VFW_S_DUPLICATE_NAME = 0x0004022D;
// Events kept for whoever reads them; older ones are dropped.
constexpr size_t KeptEvents = 256;

// Every pin of a filter, counted.
std::vector<TComPtr<IPin>> PinsOf(IBaseFilter* filter) {
    std::vector<TComPtr<IPin>> pins;
    TComPtr<IEnumPins> e;
    if (FAILED(filter->EnumPins(e.Put())) || !e) return pins;
    IPin* pin = nullptr;
    while (e->Next(1, &pin, nullptr) == S_OK && pin) pins.emplace_back(pin);
    return pins;
}

// The filters that the output pins of a filter feed.
std::vector<IBaseFilter*> DownstreamOf(IBaseFilter* filter) {
    std::vector<IBaseFilter*> downstream;
    for (const TComPtr<IPin>& pin : PinsOf(filter)) {
        PIN_DIRECTION direction;
        TComPtr<IPin> peer;
        if (FAILED(pin->QueryDirection(&direction)) || direction != PINDIR_OUTPUT) continue;
        if (FAILED(pin->ConnectedTo(peer.Put())) || !peer) continue;
        PIN_INFO info{};
        if (SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter) {
            downstream.push_back(info.pFilter);
            info.pFilter->Release();  // the graph holds it
        }
    }
    return downstream;
}

// The peer is told too, since IPin::Disconnect breaks only the side it is called on.
void DisconnectPins(IBaseFilter* filter) {
    for (const TComPtr<IPin>& pin : PinsOf(filter)) {
        TComPtr<IPin> peer;
        if (SUCCEEDED(pin->ConnectedTo(peer.Put())) && peer) peer->Disconnect();
        pin->Disconnect();
    }
}

}  // namespace

TFilterGraph::~TFilterGraph() {
    StopFilters();
    for (TEntry& entry : FFilters) DisconnectPins(entry.Filter.Get());
    // Filters keep an uncounted pointer to their graph, so each one is told it has left before the
    // graph is gone; a client may still hold the filter afterwards.
    for (TEntry& entry : FFilters) entry.Filter->JoinFilterGraph(nullptr, nullptr);
    FFilters.clear();
}

// Repeatedly takes the first pending filter that feeds no other pending one. With source, decoder
// and renderer added and connected in that order, only the renderer is ready at first, then the
// decoder, then the source. The pointers are uncounted: the caller must hold FLock while it uses
// them, so that FFilters keeps the filters alive.
std::vector<IBaseFilter*> TFilterGraph::DownstreamFirst() {
    std::vector<IBaseFilter*> order;
    std::vector<IBaseFilter*> pending;
    for (TEntry& entry : FFilters) pending.push_back(entry.Filter.Get());
    while (!pending.empty()) {
        bool placed = false;
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            const std::vector<IBaseFilter*> downstream = DownstreamOf(*it);
            const bool ready = std::all_of(downstream.begin(), downstream.end(), [&](IBaseFilter* f) {
                return std::find(pending.begin(), pending.end(), f) == pending.end();
            });
            if (ready) {
                order.push_back(*it);
                pending.erase(it);
                placed = true;
                break;
            }
        }
        // A connection to a filter outside the graph cannot hold the order up.
        if (!placed) {
            // Reached when each pending filter feeds another pending one, as in a loop of
            // connections; placing one regardless shrinks pending, so the outer loop ends.
            order.push_back(pending.front());
            pending.erase(pending.begin());
        }
    }
    return order;
}

// Counted references are copied under FLock and queried after it is released. A filter with no
// connected output counts as an end, even a source not connected yet.
std::vector<TComPtr<IMediaPosition>> TFilterGraph::EndPositions() {
    std::vector<TComPtr<IBaseFilter>> filters;
    {
        TLock lock(FLock);
        for (TEntry& entry : FFilters)
            if (DownstreamOf(entry.Filter.Get()).empty()) filters.push_back(entry.Filter);
    }
    std::vector<TComPtr<IMediaPosition>> positions;
    for (const TComPtr<IBaseFilter>& filter : filters)
        if (TComPtr<IMediaPosition> position = ComQuery<IMediaPosition>(filter.Get())) positions.push_back(position);
    return positions;
}

HRESULT TFilterGraph::AddFilter(IBaseFilter* filter, LPCWSTR name) {
    return ComGuard([&] {
        RequirePointer(filter);
        TLock lock(FLock);
        for (TEntry& entry : FFilters)
            if (entry.Filter.Get() == filter) return VFW_E_DUPLICATE_NAME;
        std::u16string unique = name ? std::u16string(name) : std::u16string(u"Filter");
        HRESULT result = S_OK;
        // The number goes after the original name, not the last attempt: a third filter named
        // Audio finds Audio and Audio 2 taken and becomes Audio 3.
        for (int n = 2; std::any_of(FFilters.begin(), FFilters.end(), [&](const TEntry& e) { return e.Name == unique; });
             ++n) {
            unique = (name ? std::u16string(name) : std::u16string(u"Filter")) + u" " + Utf8ToUtf16(std::to_string(n));
            result = VFW_S_DUPLICATE_NAME;
        }
        // The filter joins before it is listed, so a refusal leaves FFilters unchanged.
        const HRESULT hr = filter->JoinFilterGraph(static_cast<IFilterGraph*>(this), unique.c_str());
        if (FAILED(hr)) return hr;
        FFilters.push_back({ComShare(filter), unique});
        return result;
    });
}

HRESULT TFilterGraph::RemoveFilter(IBaseFilter* filter) {
    return ComGuard([&] {
        TLock lock(FLock);
        if (FState != State_Stopped) return VFW_E_NOT_STOPPED;
        auto it = std::find_if(FFilters.begin(), FFilters.end(), [&](const TEntry& e) { return e.Filter.Get() == filter; });
        if (it == FFilters.end()) return VFW_E_NOT_FOUND;
        DisconnectPins(filter);
        filter->JoinFilterGraph(nullptr, nullptr);
        // Erased last, because the entry may hold the last reference to the filter used above.
        FFilters.erase(it);
        return S_OK;
    });
}

HRESULT TFilterGraph::EnumFilters(IEnumFilters**) { return E_NOTIMPL; }

HRESULT TFilterGraph::FindFilterByName(LPCWSTR name, IBaseFilter** filter) {
    return ComGuard([&] {
        RequirePointer(filter);
        *filter = nullptr;
        const std::u16string wanted(RequirePointer(name));
        TLock lock(FLock);
        for (TEntry& entry : FFilters)
            if (entry.Name == wanted) {
                *filter = ComShare(entry.Filter.Get()).Detach();
                return S_OK;
            }
        return VFW_E_NOT_FOUND;
    });
}

HRESULT TFilterGraph::ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* type) {
    return ComGuard([&] {
        RequirePointer(out);
        RequirePointer(in);
        TLock lock(FLock);
        if (FState != State_Stopped) return VFW_E_NOT_STOPPED;
        return out->Connect(in, type);
    });
}

HRESULT TFilterGraph::Connect(IPin* out, IPin* in) { return ConnectDirect(out, in, nullptr); }

HRESULT TFilterGraph::Reconnect(IPin*) { return E_NOTIMPL; }

// Breaks this pin's side only; the caller disconnects the other pin with a call of its own.
HRESULT TFilterGraph::Disconnect(IPin* pin) {
    return ComGuard([&] { return RequirePointer(pin)->Disconnect(); });
}

HRESULT TFilterGraph::SetDefaultSyncSource() { return S_OK; }
HRESULT TFilterGraph::Render(IPin*) { return E_NOTIMPL; }
HRESULT TFilterGraph::RenderFile(LPCWSTR, LPCWSTR) { return E_NOTIMPL; }

HRESULT TFilterGraph::AddSourceFilter(LPCWSTR file, LPCWSTR filterName, IBaseFilter** filter) {
    return ComGuard([&] {
        RequirePointer(file);
        *RequirePointer(filter) = nullptr;
        TComPtr<IBaseFilter> source;
        try {
            source = MakeComObject<TLavfSourceFilter>(ProbeMediaFile(Utf16ToUtf8(file)));
        } catch (const ELavfError& e) {
            return static_cast<HRESULT>(LavfErrorResult(e.Code()));
        }
        // Without a filter name the path serves as one. If AddFilter fails, the caller's pointer
        // stays null; a name that had to be numbered still gives S_OK.
        const HRESULT hr = AddFilter(source.Get(), filterName ? filterName : file);
        if (FAILED(hr)) return hr;
        *filter = source.Detach();
        return S_OK;
    });
}

HRESULT TFilterGraph::SetLogFile(DWORD_PTR) { return S_OK; }
HRESULT TFilterGraph::Abort() { return S_OK; }
HRESULT TFilterGraph::ShouldOperationContinue() { return S_OK; }

// Filters at the end of the graph pause first, so that their allocators are
// ready when the source starts delivering; a failure stops them all again.
HRESULT TFilterGraph::ChangeState(FILTER_STATE target) {
    TLock lock(FLock);
    if (FState == target) return S_OK;
    const std::vector<IBaseFilter*> order = DownstreamFirst();
    // A stopped graph is paused even on its way to running: with a source feeding a renderer, Run
    // calls Pause on the renderer and the source, then Run on the renderer and the source.
    if (FState == State_Stopped)
        for (IBaseFilter* filter : order) {
            const HRESULT hr = filter->Pause();
            if (FAILED(hr)) {
                // Stops every filter, also those not paused yet, and sets FState back. It locks
                // FLock again on this thread, so the lock has to be recursive.
                StopFilters();
                return hr;
            }
        }
    if (target == State_Running)
        for (IBaseFilter* filter : order) {
            const HRESULT hr = filter->Run(0);
            if (FAILED(hr)) {
                StopFilters();
                return hr;
            }
        }
    FState = target;
    return S_OK;
}

// Sources stop first, so that nothing is delivered to a stopped filter.
void TFilterGraph::StopFilters() {
    TLock lock(FLock);
    const std::vector<IBaseFilter*> order = DownstreamFirst();
    // Results of Stop are ignored, so one filter's failure does not keep the others from being
    // stopped.
    for (auto it = order.rbegin(); it != order.rend(); ++it) (*it)->Stop();
    FState = State_Stopped;
}

HRESULT TFilterGraph::Run() {
    return ComGuard([&] { return ChangeState(State_Running); });
}

HRESULT TFilterGraph::Pause() {
    return ComGuard([&] { return ChangeState(State_Paused); });
}

HRESULT TFilterGraph::Stop() {
    return ComGuard([&] {
        StopFilters();
        return S_OK;
    });
}

HRESULT TFilterGraph::GetState(LONG, OAFilterState* state) {
    return ComGuard([&] {
        RequirePointer(state);
        // The timeout is ignored: taking FLock waits for a state change in progress, and FState is
        // then settled.
        TLock lock(FLock);
        *state = FState;
        return S_OK;
    });
}

HRESULT TFilterGraph::RenderFile(BSTR) { return E_NOTIMPL; }
HRESULT TFilterGraph::AddSourceFilter(BSTR, IDispatch**) { return E_NOTIMPL; }
HRESULT TFilterGraph::get_FilterCollection(IDispatch**) { return E_NOTIMPL; }
HRESULT TFilterGraph::get_RegFilterCollection(IDispatch**) { return E_NOTIMPL; }
// Stopping here is complete when Stop returns.
HRESULT TFilterGraph::StopWhenReady() { return Stop(); }

HRESULT TFilterGraph::get_Duration(REFTIME* length) {
    return ComGuard([&] {
        RequirePointer(length);
        // Turns S_OK with the first duration obtained, which also marks *length as holding a value
        // to compare with. Ends of 10 and 12.5 seconds give 12.5; when none answers, *length is
        // left alone.
        HRESULT result = E_NOTIMPL;
        for (const TComPtr<IMediaPosition>& position : EndPositions()) {
            REFTIME d = 0;
            if (FAILED(position->get_Duration(&d))) continue;
            *length = result == S_OK ? std::max(*length, d) : d;
            result = S_OK;
        }
        return result;
    });
}

HRESULT TFilterGraph::put_CurrentPosition(REFTIME time) {
    return ComGuard([&] {
        const std::vector<TComPtr<IMediaPosition>> positions = EndPositions();
        if (positions.empty()) return E_NOTIMPL;
        for (const TComPtr<IMediaPosition>& position : positions) {
            const HRESULT hr = position->put_CurrentPosition(time);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}

HRESULT TFilterGraph::get_CurrentPosition(REFTIME* time) {
    return ComGuard([&] {
        RequirePointer(time);
        for (const TComPtr<IMediaPosition>& position : EndPositions())
            if (SUCCEEDED(position->get_CurrentPosition(time))) return S_OK;
        return E_NOTIMPL;
    });
}

// Says only that some end offers IMediaPosition; the end itself is not asked. OATRUE is -1, so
// callers test against zero.
HRESULT TFilterGraph::CanSeekForward(LONG* canSeek) {
    return ComGuard([&] {
        *RequirePointer(canSeek) = EndPositions().empty() ? OAFALSE : OATRUE;
        return S_OK;
    });
}

HRESULT TFilterGraph::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
    return ComGuard([&] {
        std::lock_guard<std::mutex> lock(FEventLock);
        FEvents.push_back({code, param1, param2});
        if (FEvents.size() > KeptEvents) FEvents.pop_front();
        return S_OK;
    });
}

// Returns a copy and leaves the queue as it is, so a second call gives the same events again.
std::vector<TGraphEvent> TFilterGraph::Events() {
    std::lock_guard<std::mutex> lock(FEventLock);
    return std::vector<TGraphEvent>(FEvents.begin(), FEvents.end());
}

HRESULT CreateFilterGraph(REFIID iid, void** object) {
    // If iid is not supported, this reference is the only one and the graph goes away with it.
    TComPtr<IGraphBuilder> graph = MakeComObject<TFilterGraph>();
    return graph->QueryInterface(iid, object);
}
