// The enumerators a filter hands out: its pins, and a pin's preferred media
// types. Neither holds a reference to its owner; both work under the owner
// filter's lock and must not outlive the filter.
#pragma once

class TDirectShowFilter;
class TDirectShowPin;
struct IEnumMediaTypes;
struct IEnumPins;

// New enumerators, handed out with one reference. The pins' enumerator is
// out of step (VFW_E_ENUM_OUT_OF_SYNC) once the filter's pin list changes,
// until it is reset.
IEnumPins* NewPinEnumerator(TDirectShowFilter* filter);
IEnumMediaTypes* NewMediaTypeEnumerator(TDirectShowPin* pin);
