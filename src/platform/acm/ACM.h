// The audio compression manager: conversion streams from any audio format the
// installed decoders handle into PCM, through the interface's stream calls.
// Declarations written from the interface's public constant values.
//
// A stream converts one source format (with its extra bytes) into a PCM
// destination of the same rate and channel count with 8, 16, 24 or 32 bits.
// acmStreamConvert consumes whole source blocks, never writes more than the
// destination holds (output that does not fit is kept for the next call),
// reports the bytes used on both sides, resets the decoder on
// ACM_STREAMCONVERTF_START and drains it on ACM_STREAMCONVERTF_END.
// The calls on one stream are serialised; different streams are independent.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

using MMRESULT = uint32_t;
using HACMDRIVER = void*;
struct TACMStreamHandle;
using HACMSTREAM = TACMStreamHandle*;

// Status values.
inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT ACMERR_BASE = 512;
inline constexpr MMRESULT ACMERR_NOTPOSSIBLE = ACMERR_BASE + 0;
inline constexpr MMRESULT ACMERR_BUSY = ACMERR_BASE + 1;
inline constexpr MMRESULT ACMERR_UNPREPARED = ACMERR_BASE + 2;
inline constexpr MMRESULT ACMERR_CANCELED = ACMERR_BASE + 3;

// acmStreamOpen flags.
inline constexpr uint32_t ACM_STREAMOPENF_QUERY = 0x00000001;
inline constexpr uint32_t ACM_STREAMOPENF_ASYNC = 0x00000002;
inline constexpr uint32_t ACM_STREAMOPENF_NONREALTIME = 0x00000004;

// acmFormatSuggest flags: the destination fields the caller has fixed.
inline constexpr uint32_t ACM_FORMATSUGGESTF_WFORMATTAG = 0x00010000;
inline constexpr uint32_t ACM_FORMATSUGGESTF_NCHANNELS = 0x00020000;
inline constexpr uint32_t ACM_FORMATSUGGESTF_NSAMPLESPERSEC = 0x00040000;
inline constexpr uint32_t ACM_FORMATSUGGESTF_WBITSPERSAMPLE = 0x00080000;
inline constexpr uint32_t ACM_FORMATSUGGESTF_TYPEMASK = 0x00FF0000;

// acmStreamSize flags.
inline constexpr uint32_t ACM_STREAMSIZEF_SOURCE = 0x00000000;
inline constexpr uint32_t ACM_STREAMSIZEF_DESTINATION = 0x00000001;
inline constexpr uint32_t ACM_STREAMSIZEF_QUERYMASK = 0x0000000F;

// acmStreamConvert flags.
inline constexpr uint32_t ACM_STREAMCONVERTF_BLOCKALIGN = 0x00000004;
inline constexpr uint32_t ACM_STREAMCONVERTF_START = 0x00000010;
inline constexpr uint32_t ACM_STREAMCONVERTF_END = 0x00000020;

// ACMSTREAMHEADER.fdwStatus bits.
inline constexpr uint32_t ACMSTREAMHEADER_STATUSF_DONE = 0x00010000;
inline constexpr uint32_t ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000;
inline constexpr uint32_t ACMSTREAMHEADER_STATUSF_INQUEUE = 0x00100000;

// Driver messages through acmStreamMessage; from ACMDM_USER on they are the
// driver's own.
inline constexpr uint32_t ACMDM_USER = 0x4000;
// param1: uint32_t* receiving the number of sample frames every whole source
// block decodes to, or 0 when blocks do not map to a fixed number of frames
// (codecs framed across blocks, or with decoder delay). With a nonzero answer,
// block k begins at sample frame k times that number.
inline constexpr uint32_t ACMDM_STREAM_SAMPLESPERBLOCK = ACMDM_USER + 0;
// param1 nonzero: from now on the source of every conversion is one whole
// packet of the codec (a frame as a container stores it, of any length), decoded
// as it is, without looking for frames across conversions. Sent before the
// first conversion.
inline constexpr uint32_t ACMDM_STREAM_PACKETS = ACMDM_USER + 1;
// param1: ACMPACKETFRAMES*. The sample frames a packet decodes to, found
// without touching the stream's own decoding.
inline constexpr uint32_t ACMDM_STREAM_PACKETFRAMES = ACMDM_USER + 2;

// ACMPACKETFRAMES.fdwFlags. In: the packet is the first of the stream. Out:
// packets of this stream may last differently, so every one must be asked,
// in stream order (the answer may depend on the packet before).
inline constexpr uint32_t ACMPACKETFRAMESF_FIRST = 0x00000001;
inline constexpr uint32_t ACMPACKETFRAMESF_VARIES = 0x00000002;

struct ACMPACKETFRAMES {
    const uint8_t* pbData;
    uint32_t cbData;
    uint32_t fdwFlags;
    uint32_t dwFrames;  // out: sample frames of the destination format
};

// One conversion buffer pair. Natural 64-bit layout: pointers and user
// values are 8 bytes wide here.
struct ACMSTREAMHEADER {
    uint32_t cbStruct;          // sizeof(ACMSTREAMHEADER)
    uint32_t fdwStatus;
    uintptr_t dwUser;
    uint8_t* pbSrc;
    uint32_t cbSrcLength;
    uint32_t cbSrcLengthUsed;
    uintptr_t dwSrcUser;
    uint8_t* pbDst;
    uint32_t cbDstLength;
    uint32_t cbDstLengthUsed;
    uintptr_t dwDstUser;
    uint32_t dwReservedDriver[10];
};
static_assert(sizeof(ACMSTREAMHEADER) == 104);

// source: a WAVEFORMATEX followed by its cbSize extra bytes (the caller
// guarantees they are there). destination: PCM (wFormatTag 1) of the
// source's rate and channels, 8/16/24/32 bits. driver, filter and callback
// must be null/0 (no driver choice, no filters, no asynchronous streams).
// With ACM_STREAMOPENF_QUERY only answers whether the conversion is possible.
MMRESULT acmStreamOpen(HACMSTREAM* stream, HACMDRIVER driver, const WAVEFORMATEX* source,
                       const WAVEFORMATEX* destination, const void* filter, uintptr_t callback,
                       uintptr_t instance, uint32_t flags);
// Fails with ACMERR_BUSY while a header is still prepared on the stream.
MMRESULT acmStreamClose(HACMSTREAM stream, uint32_t flags);
// SOURCE: destination bytes needed for inputBytes of source (exact for codecs
// with a fixed number of frames per block, an upper estimate otherwise).
// DESTINATION: whole-block source bytes that fit in inputBytes of output.
MMRESULT acmStreamSize(HACMSTREAM stream, uint32_t inputBytes, uint32_t* outputBytes, uint32_t flags);
// The header's buffers and lengths at preparation are its limits: a later
// conversion may use shorter lengths, never longer ones.
MMRESULT acmStreamPrepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, uint32_t flags);
MMRESULT acmStreamUnprepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, uint32_t flags);
MMRESULT acmStreamConvert(HACMSTREAM stream, ACMSTREAMHEADER* header, uint32_t flags);
// The PCM destination a source decodes to best: the source's channels and
// rate, and the depth its decoder produces (8, 16, 24 or 32 bits). Fields
// named by the flags are the caller's and are kept (a tag other than PCM, or
// other channels or rate than the source's, cannot be had). destinationSize
// is at least sizeof(PCMWAVEFORMAT); cbSize is set when it holds a WAVEFORMATEX.
MMRESULT acmFormatSuggest(HACMDRIVER driver, const WAVEFORMATEX* source, WAVEFORMATEX* destination,
                          uint32_t destinationSize, uint32_t flags);
MMRESULT acmStreamMessage(HACMSTREAM stream, uint32_t message, intptr_t param1, intptr_t param2);
