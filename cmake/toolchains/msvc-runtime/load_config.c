/* What the loader reads of the MSVC C run-time's start-up part, for the files that clang-cl builds
   here: the /GS cookie, and the load configuration through which the loader finds it, the SafeSEH
   handler table and the Control Flow Guard tables (the linker makes the tables and the symbols that
   describe them). Microsoft's vcruntime, which is not in Debian, has the same names and layout. */
#include <windows.h>

/* The loader replaces the cookie with a random value when it still holds the default. */
#ifdef _WIN64
UINT_PTR __security_cookie = 0x00002B992DDFA232ull;
#else
UINT_PTR __security_cookie = 0xBB40E64Eu;
#endif

/* Called by every function that /GS protects, with its frame's copy of the cookie, on return. */
void __fastcall __security_check_cookie(UINT_PTR cookie)
{
    if (cookie != __security_cookie)
        __fastfail(2 /* FAST_FAIL_STACK_COOKIE_CHECK_FAILURE */);
}

static void __fastcall guard_check_icall_nop(UINT_PTR target)
{
    (void)target;
}

/* The check of an indirect call; the loader points it at its own when the process runs with Control
   Flow Guard. Read-only, as in vcruntime: the loader alone changes it. */
#pragma section(".00cfg", read)
__declspec(allocate(".00cfg")) void(__fastcall *const __guard_check_icall_fptr)(UINT_PTR) =
    guard_check_icall_nop;

extern const BYTE __guard_fids_table[], __guard_fids_count[], __guard_flags[];
extern const BYTE __guard_iat_table[], __guard_iat_count[], __guard_longjmp_table[], __guard_longjmp_count[];
#ifndef _WIN64
extern const BYTE __safe_se_handler_table[], __safe_se_handler_count[];
#endif

/* IMAGE_LOAD_CONFIG_DIRECTORY as far as the longjmp targets, which wine's winnt.h stops short of. */
typedef struct {
    DWORD Size;
    DWORD TimeDateStamp;
    WORD MajorVersion;
    WORD MinorVersion;
    DWORD GlobalFlagsClear;
    DWORD GlobalFlagsSet;
    DWORD CriticalSectionDefaultTimeout;
    UINT_PTR DeCommitFreeBlockThreshold;
    UINT_PTR DeCommitTotalFreeThreshold;
    UINT_PTR LockPrefixTable;
    UINT_PTR MaximumAllocationSize;
    UINT_PTR VirtualMemoryThreshold;
#ifdef _WIN64
    UINT_PTR ProcessAffinityMask;
    DWORD ProcessHeapFlags;
#else
    DWORD ProcessHeapFlags;
    UINT_PTR ProcessAffinityMask;
#endif
    WORD CSDVersion;
    WORD DependentLoadFlags;
    UINT_PTR EditList;
    UINT_PTR SecurityCookie;
    UINT_PTR SEHandlerTable;
    UINT_PTR SEHandlerCount;
    UINT_PTR GuardCFCheckFunctionPointer;
    UINT_PTR GuardCFDispatchFunctionPointer;
    UINT_PTR GuardCFFunctionTable;
    UINT_PTR GuardCFFunctionCount;
#ifdef _WIN64
    /* GuardFlags (a DWORD) and the first half of CodeIntegrity, whose Flags and Catalog are 0: a C
       initialiser can give an absolute symbol's value only at the width of a pointer. */
    UINT_PTR GuardFlagsAndCodeIntegrityFlags;
    DWORD CodeIntegrityCatalogOffset;
    DWORD CodeIntegrityReserved;
#else
    UINT_PTR GuardFlags;
    DWORD CodeIntegrity[3];
#endif
    UINT_PTR GuardAddressTakenIatEntryTable;
    UINT_PTR GuardAddressTakenIatEntryCount;
    UINT_PTR GuardLongJumpTargetTable;
    UINT_PTR GuardLongJumpTargetCount;
} load_configuration;

const load_configuration _load_config_used = {
    .Size = sizeof(load_configuration),
    .SecurityCookie = (UINT_PTR)&__security_cookie,
#ifdef _WIN64
    .GuardFlagsAndCodeIntegrityFlags = (UINT_PTR)__guard_flags,
#else
    .SEHandlerTable = (UINT_PTR)__safe_se_handler_table,
    .SEHandlerCount = (UINT_PTR)__safe_se_handler_count,
    .GuardFlags = (UINT_PTR)__guard_flags,
#endif
    .GuardCFCheckFunctionPointer = (UINT_PTR)&__guard_check_icall_fptr,
    .GuardCFFunctionTable = (UINT_PTR)__guard_fids_table,
    .GuardCFFunctionCount = (UINT_PTR)__guard_fids_count,
    .GuardAddressTakenIatEntryTable = (UINT_PTR)__guard_iat_table,
    .GuardAddressTakenIatEntryCount = (UINT_PTR)__guard_iat_count,
    .GuardLongJumpTargetTable = (UINT_PTR)__guard_longjmp_table,
    .GuardLongJumpTargetCount = (UINT_PTR)__guard_longjmp_count,
};
