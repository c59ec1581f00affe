// SPDX-License-Identifier: MIT
/*
 * A host as Microsoft's compiler and linker would build it: compiled for the
 * i686-pc-windows-msvc target, linked by lld-link against TALVORN.lib, with
 * no C runtime at all (the entry point is HostEntry). It uses talvorn.h as
 * it stands, over the stand-in Windows headers beside it.
 *
 * The table below takes the address of every export, so the link needs a
 * member of TALVORN.lib for each of the 27 names, and the loader has to find
 * each decorated name in the DLL before the program can start. Then a few
 * calls check that the stack is right after standard-call returns and that
 * the results are the library's.
 *
 * Exit status: 0, or the number of the step that failed.
 */
#include "talvorn.h"

typedef void (*AnyFunction)(void);

static AnyFunction const g_apfnExports[] = {
    (AnyFunction)IOCP_Initialize,
    (AnyFunction)IOCP_UnInitialize,
    (AnyFunction)IOCP_StartNetService,
    (AnyFunction)IOCP_StopNetService,
    (AnyFunction)IOCP_SetTcpConnCallback,
    (AnyFunction)IOCP_SetTcpDisCntCallback,
    (AnyFunction)IOCP_SetSendCompleteCallBack,
    (AnyFunction)IOCP_SetRecvDataCallBack,
    (AnyFunction)IOCP_OpenTcpListen,
    (AnyFunction)IOCP_CloseTcpListen,
    (AnyFunction)IOCP_OpenTcpConn,
    (AnyFunction)IOCP_BindTcpConn,
    (AnyFunction)IOCP_CloseTcpConn,
    (AnyFunction)IOCP_GetConnIOCount,
    (AnyFunction)IOCP_AddConnReg,
    (AnyFunction)IOCP_DelConnReg,
    (AnyFunction)IOCP_SendTcpData,
    (AnyFunction)IOCP_OpenUdpListen,
    (AnyFunction)IOCP_CloseUdpListen,
    (AnyFunction)IOCP_SendUdpData,
    (AnyFunction)IOCP_SendUdpDataEx,
    (AnyFunction)IOCP_GetNetSendBuf,
    (AnyFunction)IOCP_FreeNetSendBuf,
    (AnyFunction)IOCP_GetVersion,
    (AnyFunction)IOCP_GetConnSendBytes,
    (AnyFunction)IOCP_OpenTcpConnAsync,
    (AnyFunction)IOCP_SetTcpConnectResultCallback,
    (AnyFunction)IOCP_GetNetCounters,
    (AnyFunction)IOCP_PauseTcpRecv,
    (AnyFunction)IOCP_ResumeTcpRecv,
    (AnyFunction)IOCP_GetLastNetError,
    (AnyFunction)IOCP_GetStatusText,
    (AnyFunction)IOCP_GetNetErrorText,
    (AnyFunction)IOCP_GetLocalAddr,
    (AnyFunction)IOCP_SetIdleTimeout,
    (AnyFunction)IOCP_SetLogDir,
    (AnyFunction)IOCP_SetTcpConnCallback6,
    (AnyFunction)IOCP_SetRecvDataCallBack6,
    (AnyFunction)IOCP_OpenTcpListen6,
    (AnyFunction)IOCP_OpenTcpConn6,
    (AnyFunction)IOCP_OpenTcpConnAsync6,
    (AnyFunction)IOCP_OpenUdpListen6,
    (AnyFunction)IOCP_SendUdpData6,
    (AnyFunction)IOCP_SendUdpDataEx6,
    (AnyFunction)IOCP_GetLocalAddr6,
    (AnyFunction)IOCP_GetPeerAddr6,
    (AnyFunction)IOCP_ParseAddr,
    (AnyFunction)IOCP_FormatAddr,
};

unsigned long __stdcall HostEntry(void* pPeb) {
    NetSendBuf netSendBuf;
    int32_t nIoCount = 0;
    TALVORN_DWORD dwVersion = 0;
    TALVORN_DWORD dwUnsent = 0;
    SockCtxt* pConn = 0;
    TalvornCounters counters;
    TalvornAddr addr;
    char szAddr[TALVORN_ADDR_TEXT_SIZE];
    unsigned int i;
    (void)pPeb;
    for (i = 0; i < sizeof(g_apfnExports) / sizeof(g_apfnExports[0]); ++i) {
        if (((AnyFunction volatile*)g_apfnExports)[i] == 0) return 1;
    }
    if (IOCP_SetRecvDataCallBack(0, 0) != 9) return 2;
    if (IOCP_Initialize() != 0) return 3;
    if (IOCP_StartNetService(16, 64) != 0) return 4;
    if (IOCP_StartNetService(16, 64) != 8) return 5;
    if (IOCP_GetLastNetError() != 10037) return 20; /* WSAEALREADY: why the start failed */
    if (IOCP_CloseTcpConn(0) != 3) return 6;
    if (IOCP_GetConnIOCount(0, &nIoCount) != 3) return 7;
    if (IOCP_GetConnSendBytes(0, &dwUnsent) != 3) return 14;
    if (IOCP_PauseTcpRecv(0) != 3 || IOCP_ResumeTcpRecv(0) != 3) return 19;
    if (IOCP_SetTcpConnectResultCallback(0, 0) != 0) return 15;
    if (IOCP_OpenTcpConnAsync(0, 80, 0, 0, &pConn) != 2 || pConn != 0) return 16;
    /* The record as this compiler lays it out is the one the DLL fills. */
    if (sizeof(counters) != TALVORN_COUNTERS_SIZE_V1) return 17;
    counters.cbSize = sizeof(counters);
    counters.dwSockCtxtBlocks = 0;
    if (IOCP_GetNetCounters(&counters) != 0 || counters.dwSockCtxtBlocks != 1 ||
        counters.dwSockCtxtInUse + counters.dwSockCtxtFree != 16) {
        return 18;
    }
    netSendBuf.pBuf = 0;
    netSendBuf.wBufSize = 0;
    netSendBuf.pNetIoBuf = 0;
    if (IOCP_GetNetSendBuf(&netSendBuf) != 0) return 8;
    if (netSendBuf.pBuf == 0 || netSendBuf.wBufSize != TALVORN_IO_SIZE) return 9;
    netSendBuf.pBuf[0] = 1; /* the lent buffer is the host's to write */
    if (IOCP_FreeNetSendBuf(&netSendBuf) != 0) return 10;
    if (IOCP_StopNetService() != 0) return 11;
    if (IOCP_UnInitialize() != 0) return 12;
    if (IOCP_GetVersion(&dwVersion) != 0 || dwVersion != TALVORN_VERSION_NUMBER) return 13;
    /* The address record as this compiler lays it out is the DLL's. */
    if (sizeof(addr) != 24 || IOCP_ParseAddr("::1", 7000, &addr) != 0) return 21;
    if (addr.wFamily != TALVORN_FAMILY_IPV6 || addr.wPort != 7000 || addr.abyAddr[15] != 1) {
        return 22;
    }
    if (IOCP_FormatAddr(&addr, 1, szAddr, sizeof(szAddr), 0) != 0 || szAddr[0] != '[' ||
        szAddr[1] != ':' || szAddr[4] != ']') {
        return 23;
    }
    return 0;
}
