// The four exports every plug-in defines. Each plug-in's entry file includes this, so its
// definitions must match the contract's types; tests that link a plug-in's code call them directly.
#pragma once

#include <type_traits>

#include "xrs/xrs_contract.h"

extern "C" {
XRS_EXPORT xrs::Word XRS_STDCALL xrsPluginInit(xrs::Word iXRSVer, const char* lpServerId,
                                               char* lpName, xrs::Word cbName);
XRS_EXPORT xrs::Word XRS_STDCALL xrsPluginStart(xrs::Word hostHandle, const void* receiverInfo,
                                                xrs::ServerCallback serverCallback,
                                                xrs::Word* filterFlags);
XRS_EXPORT xrs::Word XRS_STDCALL xrsPluginNotify(xrs::Word hostHandle, xrs::Word message,
                                                 xrs::Word parameter, xrs::Word unused1,
                                                 xrs::Word unused2);
XRS_EXPORT xrs::Word XRS_STDCALL xrsPluginDone();
}

// Compile-time check that the exports have the contract's function types.
static_assert(std::is_same<decltype(&xrsPluginInit), xrs::PluginInitFn>::value, "xrsPluginInit");
static_assert(std::is_same<decltype(&xrsPluginStart), xrs::PluginStartFn>::value, "xrsPluginStart");
static_assert(std::is_same<decltype(&xrsPluginNotify), xrs::PluginNotifyFn>::value,
              "xrsPluginNotify");
static_assert(std::is_same<decltype(&xrsPluginDone), xrs::PluginDoneFn>::value, "xrsPluginDone");
