// The platform's tee (CLSID_InfTee): one input, as many outputs as are
// connected, every sample delivered to each, so that one capture source can
// feed two branches (a recording and a preview, an AVI and a WAV file).
// Created with CoCreateInstance.
//
// Pins: the input "Input", then the outputs "Output1", "Output2"... There is
// always one free output: connecting the last one adds the next (up to
// kTeeMaxOutputs). Outputs connect only while the input is connected, and
// only on the input's type, which is the one type they offer; while outputs
// are connected the input reconnects only on the same type.
//
// Delivery: each input sample goes, unchanged and uncopied, to every
// connected output in pin order on the upstream thread; the outputs hand
// their peers the input's allocator as read-only, so a branch must not
// change the samples (their data or their properties). An output whose peer
// answers S_FALSE gets no more samples until the next run. Receive returns
// the first failure of any output (the others still get the sample), S_FALSE
// when every connected output has refused, else S_OK. End of stream, flushes
// and new segments go to every connected output.
//
// Threads: connection and state changes on the graph thread; Receive and
// the stream control calls on the upstream streaming thread.
#pragma once

#include "platform/dshow/DShow.h"

// {F8388A40-D5BB-11D0-BE5A-0080C706568E}
DEFINE_GUID(CLSID_InfTee, 0xF8388A40, 0xD5BB, 0x11D0, 0xBE, 0x5A, 0x00, 0x80, 0xC7, 0x06, 0x56, 0x8E);

constexpr int kTeeMaxOutputs = 32;

// Inside the stock area: the create function the COM runtime calls.
HRESULT CreateTee(IUnknown* outer, REFIID riid, void** ppv);
