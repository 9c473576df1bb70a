// Filtering-platform values the toolchain headers lack, from their documented
// values, and the layout of every platform structure the guard fills.
#pragma once

#include <windows.h>

#include <fwpmu.h>

#include <cstddef>

#include "guard/wfp_values.h"

namespace zel::wfp {

// Goes into FWPM_SESSION0::flags when a session is opened. Without it, objects added through the
// session would stay in the engine after the handle closes.
inline constexpr UINT32 SESSION_FLAG_DYNAMIC = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC
// Passed to FwpmEngineOpen0 as the authentication service, next to a null identity, which means
// the caller's own credentials.
inline constexpr UINT32 AUTHN_WINNT = 10;                   // RPC_C_AUTHN_WINNT

// FWPM_LAYER_ALE_AUTH_CONNECT_V6 {4a72393b-319f-44bc-84c3-ba54dcb3b6b4}
inline constexpr GUID LAYER_ALE_AUTH_CONNECT_V6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
// FWPM_CONDITION_ALE_APP_ID {d78e1e87-8644-4ea5-9437-d809ecefc971}
inline constexpr GUID CONDITION_ALE_APP_ID = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
// FWPM_CONDITION_IP_REMOTE_ADDRESS {b235ae9a-1d64-49b8-a44c-5ff3d9095045}
inline constexpr GUID CONDITION_IP_REMOTE_ADDRESS = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};

// The x64 layout of the structures we fill or read, as the platform defines it.
#if defined(_WIN64)
static_assert(sizeof(FWPM_DISPLAY_DATA0) == 16);
// The 4-byte size is followed by 4 bytes of padding, since the data pointer needs 8-byte
// alignment.
static_assert(sizeof(FWP_BYTE_BLOB) == 16 && offsetof(FWP_BYTE_BLOB, data) == 8);
// A 4-byte type tag, 4 bytes of padding, then the union; `uint64` is itself a pointer there, so it
// fills 8 bytes.
static_assert(sizeof(FWP_VALUE0) == 16 && offsetof(FWP_VALUE0, uint64) == 8);
static_assert(sizeof(FWP_CONDITION_VALUE0) == 16 && offsetof(FWP_CONDITION_VALUE0, v6AddrMask) == 8);
// 16 address bytes plus one prefix byte; with byte alignment throughout there is no tail padding,
// so 17 and not 24.
static_assert(sizeof(FWP_V6_ADDR_AND_MASK) == 17 && offsetof(FWP_V6_ADDR_AND_MASK, prefixLength) == 16);
// The GUID in the union needs 4-byte alignment, so it follows the type directly: 4 + 16 = 20.
static_assert(sizeof(FWPM_ACTION0) == 20 && offsetof(FWPM_ACTION0, filterType) == 4);
static_assert(sizeof(FWPM_SESSION0) == 72);
// Size alone would not reveal two swapped members of equal width, so the offsets are checked too.
// The gap from 44 to 48 is padding before the `sid` pointer.
static_assert(offsetof(FWPM_SESSION0, displayData) == 16 && offsetof(FWPM_SESSION0, flags) == 32 &&
              offsetof(FWPM_SESSION0, txnWaitTimeoutInMSec) == 36 && offsetof(FWPM_SESSION0, processId) == 40 &&
              offsetof(FWPM_SESSION0, sid) == 48 && offsetof(FWPM_SESSION0, username) == 56 &&
              offsetof(FWPM_SESSION0, kernelMode) == 64);
// The 2-byte weight at 64 is padded to the next multiple of 8, giving 72.
static_assert(sizeof(FWPM_SUBLAYER0) == 72);
static_assert(offsetof(FWPM_SUBLAYER0, displayData) == 16 && offsetof(FWPM_SUBLAYER0, flags) == 32 &&
              offsetof(FWPM_SUBLAYER0, providerKey) == 40 && offsetof(FWPM_SUBLAYER0, providerData) == 48 &&
              offsetof(FWPM_SUBLAYER0, weight) == 64);
static_assert(sizeof(FWPM_FILTER_CONDITION0) == 40);
static_assert(offsetof(FWPM_FILTER_CONDITION0, matchType) == 16 &&
              offsetof(FWPM_FILTER_CONDITION0, conditionValue) == 24);
static_assert(sizeof(FWPM_FILTER0) == 200);
// The 20-byte action ends at 148 and is padded to 152. rawContext shares a union with a GUID, so
// 16 bytes pass before `reserved` at 168.
static_assert(offsetof(FWPM_FILTER0, displayData) == 16 && offsetof(FWPM_FILTER0, flags) == 32 &&
              offsetof(FWPM_FILTER0, providerKey) == 40 && offsetof(FWPM_FILTER0, providerData) == 48 &&
              offsetof(FWPM_FILTER0, layerKey) == 64 && offsetof(FWPM_FILTER0, subLayerKey) == 80 &&
              offsetof(FWPM_FILTER0, weight) == 96 && offsetof(FWPM_FILTER0, numFilterConditions) == 112 &&
              offsetof(FWPM_FILTER0, filterCondition) == 120 && offsetof(FWPM_FILTER0, action) == 128 &&
              offsetof(FWPM_FILTER0, rawContext) == 152 && offsetof(FWPM_FILTER0, reserved) == 168 &&
              offsetof(FWPM_FILTER0, filterId) == 176 && offsetof(FWPM_FILTER0, effectiveWeight) == 184);
static_assert(sizeof(FWPM_PROVIDER0) == 64 && offsetof(FWPM_PROVIDER0, displayData) == 16 &&
              offsetof(FWPM_PROVIDER0, serviceName) == 56);
// Holds a single pointer, the provider key to match.
static_assert(sizeof(FWPM_SUBLAYER_ENUM_TEMPLATE0) == 8);
static_assert(sizeof(FWPM_FILTER_ENUM_TEMPLATE0) == 72);
static_assert(offsetof(FWPM_FILTER_ENUM_TEMPLATE0, layerKey) == 8 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, enumType) == 24 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, flags) == 28 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, numFilterConditions) == 40 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, actionMask) == 56 &&
              offsetof(FWPM_FILTER_ENUM_TEMPLATE0, calloutKey) == 64);
#endif

}  // namespace zel::wfp
