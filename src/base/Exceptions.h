// The program's exception classes: every failure inside the program is one of
// these, carrying the text the user eventually sees. No exception crosses a
// plug-in entry point or a COM method; those return status codes.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "base/Messages.h"

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

#define KOMRI_DECLARE_EXCEPTION(Name, Base)   \
    class Name : public Base {                \
    public:                                   \
        using Base::Base;                     \
    };

// Leaves a handler without any message (the batch maps it to "中断しました。").
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
};

// Run-time errors of the language's framework.
KOMRI_DECLARE_EXCEPTION(EDivByZero, Exception)
KOMRI_DECLARE_EXCEPTION(EOutOfMemory, Exception)
KOMRI_DECLARE_EXCEPTION(EConvertError, Exception)
KOMRI_DECLARE_EXCEPTION(EStreamError, Exception)
KOMRI_DECLARE_EXCEPTION(EReadError, EStreamError)
KOMRI_DECLARE_EXCEPTION(EWriteError, EStreamError)
KOMRI_DECLARE_EXCEPTION(EFOpenError, EStreamError)
KOMRI_DECLARE_EXCEPTION(EFCreateError, EStreamError)
KOMRI_DECLARE_EXCEPTION(EInvalidGraphic, Exception)
KOMRI_DECLARE_EXCEPTION(EInvalidGraphicOperation, Exception)
KOMRI_DECLARE_EXCEPTION(EOutOfResources, Exception)
KOMRI_DECLARE_EXCEPTION(EIntfCastError, Exception)     // an object lacks an interface asked of it

// Errors of the program's own subsystems.
KOMRI_DECLARE_EXCEPTION(EKMFileError, Exception)        // plug-in manager
KOMRI_DECLARE_EXCEPTION(ETempError, Exception)          // built-in readers, never leaves an entry point
KOMRI_DECLARE_EXCEPTION(EAVIFileError, Exception)       // AVI container parser
KOMRI_DECLARE_EXCEPTION(EACMError, Exception)           // audio decoder, base
KOMRI_DECLARE_EXCEPTION(EACMDecoderError, EACMError)    // audio decoder
KOMRI_DECLARE_EXCEPTION(EDSGetSampleError, Exception)   // sample-grabbing graph driver
KOMRI_DECLARE_EXCEPTION(EWaveStreamError, Exception)    // wave streams
KOMRI_DECLARE_EXCEPTION(EConvertJobError, Exception)    // conversion of one job

// Texts of the run-time errors, shared by every place that raises them.
inline constexpr const char* SDivByZero = KOMRI_TEXT("ゼロによる除算");
inline constexpr const char* SOutOfMemory = KOMRI_TEXT("メモリが不足しています");
inline constexpr const char* SReadError = KOMRI_TEXT("ストリームの読み込みエラー");
inline constexpr const char* SWriteError = KOMRI_TEXT("ストリームの書き込みエラー");
inline constexpr const char* SFCreateError = KOMRI_TEXT("ファイル %s を作成できません");
inline constexpr const char* SFOpenError = KOMRI_TEXT("ファイル %s を開けません");
inline constexpr const char* SIntfNotSupported = KOMRI_TEXT("インターフェイスはサポートされていません");
inline constexpr const char* SInvalidInteger = KOMRI_TEXT("'%s' は有効な整数値ではありません");

// Division that raises EDivByZero instead of trapping.
template <class T>
inline T CheckedDiv(T numerator, T denominator) {
    if (denominator == 0) throw EDivByZero(Tr(SDivByZero));
    return numerator / denominator;
}

template <class T>
inline T CheckedMod(T numerator, T denominator) {
    if (denominator == 0) throw EDivByZero(Tr(SDivByZero));
    return numerator % denominator;
}
