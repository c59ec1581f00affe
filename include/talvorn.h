/*
 * TALVORN - asynchronous IPv4 networking on one I/O completion port.
 *
 * The public C interface for host programs. Every export is standard-call and
 * returns an int status (0 is success). Handles are opaque pointers to the
 * library's socket contexts; the host's own 32-bit value attached to a socket
 * comes back in every callback about it.
 *
 * On 32-bit Windows the DLL exports these functions under their decorated
 * standard-call names (for example "_IOCP_AddConnReg@4"). On Linux the shared
 * library exports them under their plain names.
 */
#ifndef TALVORN_H
#define TALVORN_H

#define TALVORN_VERSION_MAJOR 1
#define TALVORN_VERSION_MINOR 0
#define TALVORN_VERSION_PATCH 0
#define TALVORN_VERSION_STRING "1.0.0"

#include <stdint.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#define TALVORN_CALL __stdcall
typedef DWORD TALVORN_DWORD;
typedef SOCKET TALVORN_SOCKET;
#else
#include <netinet/in.h>
#define TALVORN_CALL
typedef uint32_t TALVORN_DWORD;
/* On Linux a socket handle carries the file descriptor. */
typedef uintptr_t TALVORN_SOCKET;
#ifndef TALVORN_WSABUF_DEFINED
#define TALVORN_WSABUF_DEFINED
/* Same field order as the Windows Sockets record: length, then pointer. */
typedef struct _WSABUF {
    uint32_t len;
    char* buf;
} WSABUF;
#endif
#endif

#if defined(TALVORN_BUILDING) && !defined(_WIN32)
#define TALVORN_EXPORT __attribute__((visibility("default")))
#else
#define TALVORN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque records of the library. */
struct SockCtxt;
struct NetIoBuf;
typedef struct SockCtxt SockCtxt;
typedef struct NetIoBuf NetIoBuf;

/* Socket types, as handed to RecvDataCallBack (low byte of its first argument). */
#define SOCKTYPE_TCP 1
#define SOCKTYPE_UDP 2

/* Status codes of the exports. */
#define TALVORN_OK 0
#define TALVORN_NULL_HANDLE 1    /* AddConnReg/DelConnReg; BindTcpConn: set-up failed */
#define TALVORN_OPEN_FAILED 2    /* an open failed, or no service */
#define TALVORN_BAD_HANDLE 3     /* null, wrong kind, or wrong state */
#define TALVORN_NO_PORT 4        /* completion port not created */
#define TALVORN_NO_RECORD 6      /* a pool could not give a record */
#define TALVORN_NO_THREAD 7      /* a worker or the idle-check thread failed */
#define TALVORN_SERVICE_EXISTS 8 /* StartNetService while a service exists */
#define TALVORN_NO_SERVICE 9     /* no service; for sends also a null handle */
#define TALVORN_SEND_FAILED 10   /* a TCP send piece was refused; connection closed */
/* A UDP send longer than the data area is refused with WSAEMSGSIZE (10040). */

/* Largest number of bytes one receive delivers, one TCP send piece or one datagram carries. */
#define TALVORN_IO_SIZE 1472

/*
 * Send buffer lent to the host by IOCP_GetNetSendBuf. The host writes the
 * datagram at pBuf (at most wBufSize bytes) and sends it with
 * IOCP_SendUdpDataEx, or gives it back with IOCP_FreeNetSendBuf.
 */
typedef struct NetSendBuf {
    unsigned char* pBuf;
    uint16_t wBufSize;
    NetIoBuf* pNetIoBuf;
} NetSendBuf;

/* Callbacks; the user value registered with each comes last. */
typedef void(TALVORN_CALL* TcpConnCallback)(const struct sockaddr_in* pLocalAddr,
                                            const struct sockaddr_in* pRemoteAddr,
                                            SockCtxt* pSockCtxt, TALVORN_DWORD dwListenParam,
                                            TALVORN_DWORD* pdwSockParam, TALVORN_DWORD dwUser);
typedef void(TALVORN_CALL* TcpDisCntCallback)(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                              TALVORN_DWORD dwUser);
typedef void(TALVORN_CALL* SendCompleteCallBack)(SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                                 TALVORN_DWORD dwUser);
typedef void(TALVORN_CALL* RecvDataCallBack)(TALVORN_DWORD dwSockType, const unsigned char* pData,
                                             TALVORN_DWORD dwDataLen,
                                             const struct sockaddr_in* pPeerAddr,
                                             SockCtxt* pSockCtxt, TALVORN_DWORD dwSockParam,
                                             TALVORN_DWORD dwUser);

/* Service */
TALVORN_EXPORT int TALVORN_CALL IOCP_Initialize(void);
TALVORN_EXPORT int TALVORN_CALL IOCP_UnInitialize(void);
TALVORN_EXPORT int TALVORN_CALL IOCP_StartNetService(int nSockCtxtBlock, int nNetIoBufBlock);
TALVORN_EXPORT int TALVORN_CALL IOCP_StopNetService(void);
TALVORN_EXPORT int TALVORN_CALL IOCP_SetTcpConnCallback(TALVORN_DWORD dwUser,
                                                        TcpConnCallback pfnCallback);
TALVORN_EXPORT int TALVORN_CALL IOCP_SetTcpDisCntCallback(TALVORN_DWORD dwUser,
                                                          TcpDisCntCallback pfnCallback);
TALVORN_EXPORT int TALVORN_CALL IOCP_SetSendCompleteCallBack(TALVORN_DWORD dwUser,
                                                             SendCompleteCallBack pfnCallback);
TALVORN_EXPORT int TALVORN_CALL IOCP_SetRecvDataCallBack(TALVORN_DWORD dwUser,
                                                         RecvDataCallBack pfnCallback);

/* TCP listener */
TALVORN_EXPORT int TALVORN_CALL IOCP_OpenTcpListen(const char* pszAddr, int nPort, int nAcceptCount,
                                                   TALVORN_DWORD dwSockParam,
                                                   SockCtxt** ppSockCtxt);
TALVORN_EXPORT int TALVORN_CALL IOCP_CloseTcpListen(SockCtxt* pSockCtxt);

/* TCP connections */
TALVORN_EXPORT int TALVORN_CALL IOCP_OpenTcpConn(const char* pszAddr, int nPort,
                                                 TALVORN_DWORD dwSockParam, SockCtxt** ppSockCtxt);
TALVORN_EXPORT int TALVORN_CALL IOCP_BindTcpConn(TALVORN_SOCKET hSocket, TALVORN_DWORD dwSockParam,
                                                 SockCtxt** ppSockCtxt);
TALVORN_EXPORT int TALVORN_CALL IOCP_CloseTcpConn(SockCtxt* pSockCtxt);
TALVORN_EXPORT int TALVORN_CALL IOCP_GetConnIOCount(SockCtxt* pSockCtxt, int32_t* pnIoCount);
/* Bytes of the connection's sends posted and not yet sent (its pieces in
   flight), so that a host can stop sending to a slow peer in time. */
TALVORN_EXPORT int TALVORN_CALL IOCP_GetConnSendBytes(SockCtxt* pSockCtxt, TALVORN_DWORD* pdwBytes);
TALVORN_EXPORT int TALVORN_CALL IOCP_AddConnReg(SockCtxt* pSockCtxt);
TALVORN_EXPORT int TALVORN_CALL IOCP_DelConnReg(SockCtxt* pSockCtxt);
TALVORN_EXPORT int TALVORN_CALL IOCP_SendTcpData(SockCtxt* pSockCtxt, WSABUF* pFirst,
                                                 WSABUF* pSecond);

/* UDP */
TALVORN_EXPORT int TALVORN_CALL IOCP_OpenUdpListen(const char* pszAddr, int nPort,
                                                   TALVORN_DWORD dwSockParam,
                                                   SockCtxt** ppSockCtxt);
TALVORN_EXPORT int TALVORN_CALL IOCP_CloseUdpListen(SockCtxt* pSockCtxt);
TALVORN_EXPORT int TALVORN_CALL IOCP_SendUdpData(SockCtxt* pSockCtxt,
                                                 const struct sockaddr_in* pToAddr,
                                                 const char* pData, TALVORN_DWORD nDataLen);
TALVORN_EXPORT int TALVORN_CALL IOCP_SendUdpDataEx(SockCtxt* pSockCtxt,
                                                   const struct sockaddr_in* pToAddr,
                                                   NetSendBuf* pNetSendBuf, TALVORN_DWORD nDataLen);
TALVORN_EXPORT int TALVORN_CALL IOCP_GetNetSendBuf(NetSendBuf* pNetSendBuf);
TALVORN_EXPORT int TALVORN_CALL IOCP_FreeNetSendBuf(NetSendBuf* pNetSendBuf);

#ifdef __cplusplus
}
#endif

#endif /* TALVORN_H */
