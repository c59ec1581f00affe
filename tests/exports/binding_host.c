// SPDX-License-Identifier: MIT
/*
 * A host that calls TALVORN.dll as the bindings do on 32-bit Windows: by the
 * names in a binding's own declaration list (what the Python binding's
 * loader looks up, the C# binding's P/Invoke entry points), each looked up
 * by hand with GetProcAddress and called standard-call with 4-byte
 * arguments. Neither Python nor .NET for Windows runs here, so this is what
 * shows that every name a binding would bind is in the real DLL and that
 * calls through them answer as the header says.
 *
 *     binding_host DLL LIST
 *
 * LIST holds one decorated name a line ("_IOCP_StartNetService@8"), as
 * tests/exports/binding_names.py writes it. Prints what it checked and exits
 * 0, or names what failed and exits 1.
 */
#include "talvorn.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#define MAX_NAMES 128

typedef struct Declared {
    char szName[64]; /* "_IOCP_StartNetService@8" */
    FARPROC pfn;
} Declared;

static Declared g_declared[MAX_NAMES];
static int g_nDeclared;

static int Fail(const char* pszWhat, long lValue) {
    fprintf(stderr, "binding_host: %s (%ld)\n", pszWhat, lValue);
    return 1;
}

/* The address of the binding's declaration of pszFunction, which must take
 * nArgBytes: the bytes a standard-call caller pushes, and so the "@N" of the
 * name the binding looks up. Null, with a message, if it has none. */
static FARPROC Declaration(const char* pszFunction, int nArgBytes) {
    char szWanted[64];
    int i;
    snprintf(szWanted, sizeof(szWanted), "_%s@%d", pszFunction, nArgBytes);
    for (i = 0; i < g_nDeclared; ++i) {
        if (strcmp(g_declared[i].szName, szWanted) == 0) return g_declared[i].pfn;
    }
    fprintf(stderr, "binding_host: the binding declares no %s\n", szWanted);
    return NULL;
}

/* The calls as a binding makes them: every argument one 32-bit word. */
typedef int(__stdcall* Fn0)(void);
typedef int(__stdcall* Fn1)(void*);
typedef int(__stdcall* Fn2)(uint32_t, uint32_t);
typedef int(__stdcall* Fn4)(const char*, uint32_t, uint32_t, void*);
typedef int(__stdcall* Fn5)(const char*, uint32_t, uint32_t, uint32_t, void*);
typedef int(__stdcall* FnParse)(const char*, uint32_t, void*);
typedef int(__stdcall* FnFormat)(const void*, uint32_t, char*, uint32_t, void*);
typedef int(__stdcall* FnAddrOut)(void*, void*);

int main(int argc, char** argv) {
    HMODULE hLib;
    FILE* pList;
    char szLine[256];
    int nMissing = 0, nResult;
    Fn1 pfnGetVersion, pfnGetNetCounters, pfnCloseTcpListen, pfnCloseUdpListen;
    Fn0 pfnInitialize, pfnUnInitialize, pfnStop, pfnGetLastNetError;
    Fn2 pfnStart;
    Fn5 pfnOpenTcpListen;
    Fn4 pfnOpenUdpListen;
    TALVORN_DWORD dwVersion = 0;
    void* pListener = NULL;
    void* pEndpoint = NULL;
    TalvornCounters counters;
    FnParse pfnParseAddr;
    FnFormat pfnFormatAddr;
    Fn5 pfnOpenTcpListen6;
    FnAddrOut pfnGetLocalAddr6;
    TalvornAddr addr;
    char szText[TALVORN_ADDR_TEXT_SIZE];
    TALVORN_DWORD cbNeeded = 0;

    if (argc != 3) return Fail("usage: binding_host DLL LIST", argc);
    hLib = LoadLibraryA(argv[1]);
    if (hLib == NULL) return Fail("LoadLibraryA of the DLL failed", (long)GetLastError());
    pList = fopen(argv[2], "r");
    if (pList == NULL) return Fail("the declaration list cannot be read", 0);
    while (fgets(szLine, sizeof(szLine), pList) != NULL) {
        szLine[strcspn(szLine, "\r\n")] = '\0';
        if (szLine[0] == '\0') continue;
        if (g_nDeclared == MAX_NAMES || strlen(szLine) >= sizeof(g_declared[0].szName)) {
            fclose(pList);
            return Fail("the declaration list is longer than expected", g_nDeclared);
        }
        strcpy(g_declared[g_nDeclared].szName, szLine);
        g_declared[g_nDeclared].pfn = GetProcAddress(hLib, szLine);
        if (g_declared[g_nDeclared].pfn == NULL) {
            fprintf(stderr, "binding_host: TALVORN.dll has no export \"%s\"\n", szLine);
            ++nMissing;
        }
        ++g_nDeclared;
    }
    fclose(pList);
    if (g_nDeclared == 0) return Fail("the declaration list is empty", 0);
    if (nMissing != 0) return Fail("declared names missing from the DLL", nMissing);
    printf("binding_host: all %d declared names are exports of the DLL\n", g_nDeclared);

    pfnGetVersion = (Fn1)Declaration("IOCP_GetVersion", 4);
    pfnInitialize = (Fn0)Declaration("IOCP_Initialize", 0);
    pfnUnInitialize = (Fn0)Declaration("IOCP_UnInitialize", 0);
    pfnStart = (Fn2)Declaration("IOCP_StartNetService", 8);
    pfnStop = (Fn0)Declaration("IOCP_StopNetService", 0);
    pfnOpenTcpListen = (Fn5)Declaration("IOCP_OpenTcpListen", 20);
    pfnCloseTcpListen = (Fn1)Declaration("IOCP_CloseTcpListen", 4);
    pfnOpenUdpListen = (Fn4)Declaration("IOCP_OpenUdpListen", 16);
    pfnCloseUdpListen = (Fn1)Declaration("IOCP_CloseUdpListen", 4);
    pfnGetNetCounters = (Fn1)Declaration("IOCP_GetNetCounters", 4);
    pfnParseAddr = (FnParse)Declaration("IOCP_ParseAddr", 12);
    pfnFormatAddr = (FnFormat)Declaration("IOCP_FormatAddr", 20);
    pfnOpenTcpListen6 = (Fn5)Declaration("IOCP_OpenTcpListen6", 20);
    pfnGetLocalAddr6 = (FnAddrOut)Declaration("IOCP_GetLocalAddr6", 8);
    pfnGetLastNetError = (Fn0)Declaration("IOCP_GetLastNetError", 0);
    if (!pfnGetVersion || !pfnInitialize || !pfnUnInitialize || !pfnStart || !pfnStop ||
        !pfnOpenTcpListen || !pfnCloseTcpListen || !pfnOpenUdpListen || !pfnCloseUdpListen ||
        !pfnGetNetCounters || !pfnParseAddr || !pfnFormatAddr || !pfnOpenTcpListen6 ||
        !pfnGetLocalAddr6 || !pfnGetLastNetError) {
        return Fail("the binding lacks a declaration this host calls", 0);
    }

    if ((nResult = pfnGetVersion(&dwVersion)) != 0 || dwVersion != TALVORN_VERSION_NUMBER) {
        return Fail("IOCP_GetVersion does not give the header's version", (long)dwVersion);
    }
    if ((nResult = pfnInitialize()) != 0) return Fail("IOCP_Initialize", nResult);
    if ((nResult = pfnStart(16, 64)) != 0) return Fail("IOCP_StartNetService", nResult);
    if ((nResult = pfnOpenTcpListen("127.0.0.1", 0, 4, 0x1234, &pListener)) != 0 ||
        pListener == NULL) {
        return Fail("IOCP_OpenTcpListen on 127.0.0.1", nResult);
    }
    if ((nResult = pfnOpenUdpListen("127.0.0.1", 0, 7, &pEndpoint)) != 0 || pEndpoint == NULL) {
        return Fail("IOCP_OpenUdpListen on 127.0.0.1", nResult);
    }
    memset(&counters, 0, sizeof(counters));
    counters.cbSize = sizeof(counters);
    if ((nResult = pfnGetNetCounters(&counters)) != 0 || counters.dwSockCtxtInUse < 2) {
        return Fail("IOCP_GetNetCounters: the listener and the endpoint in use", nResult);
    }
    if ((nResult = pfnCloseUdpListen(pEndpoint)) != 0) return Fail("IOCP_CloseUdpListen", nResult);
    if ((nResult = pfnCloseTcpListen(pListener)) != 0) return Fail("IOCP_CloseTcpListen", nResult);
    /* The address record across the standard-call boundary, both ways, and an
     * IPv6 listener read back through it. */
    memset(&addr, 0xEE, sizeof(addr));
    if ((nResult = pfnParseAddr("::1", 7000, &addr)) != 0 || addr.wFamily != TALVORN_FAMILY_IPV6 ||
        addr.wPort != 7000 || addr.abyAddr[15] != 1) {
        return Fail("IOCP_ParseAddr of ::1", nResult);
    }
    if ((nResult = pfnFormatAddr(&addr, 1, szText, sizeof(szText), &cbNeeded)) != 0 ||
        strcmp(szText, "[::1]:7000") != 0 || cbNeeded != 11) {
        return Fail("IOCP_FormatAddr does not give [::1]:7000", nResult);
    }
    nResult = pfnOpenTcpListen6("::1", 0, 4, 0, &pListener);
    if (nResult == 2 && (pfnGetLastNetError() == 10047 || pfnGetLastNetError() == 10049)) {
        /* WSAEAFNOSUPPORT, WSAEADDRNOTAVAIL: a machine without IPv6 loopback. */
        printf("binding_host: no IPv6 loopback here (error %d): the listener on ::1 left out\n",
               pfnGetLastNetError());
    } else {
        if (nResult != 0 || pListener == NULL) return Fail("IOCP_OpenTcpListen6 on ::1", nResult);
        memset(&addr, 0, sizeof(addr));
        if ((nResult = pfnGetLocalAddr6(pListener, &addr)) != 0 ||
            addr.wFamily != TALVORN_FAMILY_IPV6 || addr.wPort == 0) {
            return Fail("IOCP_GetLocalAddr6 of the listener on ::1", nResult);
        }
        if ((nResult = pfnCloseTcpListen(pListener)) != 0) {
            return Fail("IOCP_CloseTcpListen", nResult);
        }
    }
    if ((nResult = pfnCloseTcpListen(NULL)) != 3) {
        return Fail("IOCP_CloseTcpListen of a null handle is not 3", nResult);
    }
    if ((nResult = pfnStop()) != 0) return Fail("IOCP_StopNetService", nResult);
    if ((nResult = pfnOpenTcpListen("127.0.0.1", 0, 4, 0, &pListener)) != 2) {
        return Fail("IOCP_OpenTcpListen after the stop is not 2", nResult);
    }
    if ((nResult = pfnUnInitialize()) != 0) return Fail("IOCP_UnInitialize", nResult);
    FreeLibrary(hLib);
    printf(
        "binding_host: version, start, a TCP listener and a UDP endpoint on 127.0.0.1, "
        "counters, an address parsed and formatted, a TCP listener on ::1, closes and stop "
        "through the declared names: ok\n");
    return 0;
}
