// What the graph's automation interfaces answer alike wherever they are
// implemented (the graph and the file source's pins): IDispatch is not
// offered, and a stream plays at its own rate to its end, without preroll.
#pragma once

#include "platform/graph/DShow.h"

inline constexpr LONG OATRUE = -1;
inline constexpr LONG OAFALSE = 0;

// I with IDispatch, which I extends, not offered.
template <class I>
class TWithoutDispatch : public I {
public:
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return E_NOTIMPL;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, WCHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

protected:
    ~TWithoutDispatch() = default;
};

// IMediaPosition of a stream played at rate 1 to its end: the implementer
// answers the duration, the position and whether it can seek.
class TPlainMediaPosition : public TWithoutDispatch<IMediaPosition> {
public:
    HRESULT get_StopTime(REFTIME* time) override { return get_Duration(time); }
    HRESULT put_StopTime(REFTIME) override { return E_NOTIMPL; }
    HRESULT get_PrerollTime(REFTIME* time) override {
        if (!time) return E_POINTER;
        *time = 0;
        return S_OK;
    }
    HRESULT put_PrerollTime(REFTIME) override { return E_NOTIMPL; }
    HRESULT put_Rate(double rate) override { return rate == 1.0 ? S_OK : E_NOTIMPL; }
    HRESULT get_Rate(double* rate) override {
        if (!rate) return E_POINTER;
        *rate = 1.0;
        return S_OK;
    }
    HRESULT CanSeekBackward(LONG* canSeek) override { return CanSeekForward(canSeek); }

protected:
    ~TPlainMediaPosition() = default;
};
