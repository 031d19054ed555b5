// Shared by the COM runtime's own source files; not for use outside
// platform/com.
#pragma once

#include <string>
#include <vector>

#include "platform/com/ComBase.h"
#include "platform/win32/Registry.h"

// Builds the filter mapper object (FilterMapper.cpp).
HRESULT TarnCreateFilterMapper(IUnknown* outer, REFIID riid, void** ppv);

// Reads a value of at most maxBytes bytes (a larger one gives
// ERROR_MORE_DATA); a value that changes between the size query and the read
// is followed a few times. Registry errors as they come.
LONG TarnQueryRegistryValue(HKEY key, LPCWSTR name, DWORD maxBytes, DWORD* type, std::vector<BYTE>* data);

// A string value's bytes as text, ending at the first zero character (the
// stored terminator, or an earlier one); an odd last byte is dropped.
std::u16string TarnRegistryBytesToString(const std::vector<BYTE>& data);
