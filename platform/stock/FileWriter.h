// The platform's file writer (CLSID_FileWriter): a renderer that writes a
// byte stream into one file. Created with CoCreateInstance.
//
// The filter offers IFileSinkFilter: SetFileName names the file (while
// stopped; VFW_E_NOT_STOPPED otherwise) and GetCurFile reads it back. Its one
// input pin "in" takes MEDIATYPE_Stream of any subtype. Each media sample is
// written at the byte position its start time gives (the time is a byte
// offset, not a time); a sample without a time goes where the last write
// ended. Control-stream samples carry no file bytes and are ignored.
//
// The input pin also offers IStream, so that an upstream multiplexer can
// seek and write (or read back) anywhere in the file itself: Read, Write,
// Seek, SetSize, Commit (flushes to the device) and Stat work; CopyTo,
// Revert and Clone give E_NOTIMPL, the region locks STG_E_INVALIDFUNCTION.
// Samples and stream calls share one file position.
//
// The file is created (emptied) each time the graph leaves the stopped
// state with the pin connected; that fails the pause when no name is set
// or the file cannot be made. It stays open after the graph stops, so that
// a filter upstream, which stops after this one, can still write its header
// through IStream; it is closed when the next run begins, when a new name is
// set, or when the filter goes. Stream calls while no file is open give
// E_UNEXPECTED. End of stream sends EC_COMPLETE to the graph at once when
// running, else at the next Run.
//
// Threads: configuration on the host thread; state changes on the graph
// thread; Receive, EndOfStream and the IStream calls on the upstream
// streaming thread (IStream also on the graph thread, from an upstream
// filter's Stop).
#pragma once

#include "platform/dshow/DShow.h"

// {8596E5F0-0DA5-11D0-BD21-00A0C911CE86}
DEFINE_GUID(CLSID_FileWriter, 0x8596E5F0, 0x0DA5, 0x11D0, 0xBD, 0x21, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86);

// Inside the stock area: the create function the COM runtime calls.
HRESULT CreateFileWriter(IUnknown* outer, REFIID riid, void** ppv);
