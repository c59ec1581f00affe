// SPDX-License-Identifier: MIT
// TcpConnections: the life of an established TCP connection between its open
// and its end: one receive of 1472 bytes kept outstanding, messages of two
// parts cut into 1472-byte pieces each posted as one overlapped send, their
// completions, the pace of the receives, and the host's references.
//
// The pace of the receives. After each receive callback the next receive is
// posted unless
//   - the connection's unsent bytes reached TALVORN_UNSENT_HIGH_MARK (flow
//     control): a host that answers what it reads would otherwise queue
//     without end for a peer that reads more slowly than it writes, until a
//     bound of unsent bytes closed a healthy connection. The send completion
//     that brings them below TALVORN_UNSENT_LOW_MARK posts the receive again;
//     meanwhile the system's receive window holds the peer back;
//   - the host paused it (IOCP_PauseTcpRecv), until IOCP_ResumeTcpRecv.
// While it is held no receive is outstanding (lRecvHeld 1). A receive that
// was outstanding when the host paused and then completes with data is kept
// undelivered (pHeldRecv) and handed to a worker again by the resume, so
// that no data callback starts after the pause returned but one a worker had
// begun already, and no byte is lost or reordered.
#pragma once

#include "platform/platform.h"
#include "pool/NetIoBuf.h"
#include "pool/SockCtxt.h"
#include "service/Completion.h"
#include "service/ServiceParts.h"

class TcpClosing;

class TcpConnections {
  public:
    TcpConnections(const ServiceParts& parts, TcpClosing* pClosing);
    virtual ~TcpConnections();
    TcpConnections(const TcpConnections&) = delete;
    TcpConnections& operator=(const TcpConnections&) = delete;

    // ---- coming into being
    // An accepted connection, set up and on the port: into the connection
    // list, the host's connect callback, then the first receive.
    void ServeAccepted(SockCtxt* pSockCtxt, DWORD dwListenParam);
    // After the host's callback on a new connection (accepted or connected):
    // its first receive (held back like any other), or, when the host closed
    // it in the callback, the disconnect as if that receive had failed.
    void FirstReceiveOrDisconnect(SockCtxt* pSockCtxt, LONG lSerial);
    // How its connections end (for a connect's result callback that ended
    // its thread).
    TcpClosing& Closing() { return *m_pClosing; }
    // Lingering off, address reuse on.
    static void SetSockOpts(SockCtxt* pSockCtxt);
    // The local and the peer's address into the context.
    static void GetSockAddrs(SockCtxt* pSockCtxt);
    // The local address alone (IOCP_GetLocalAddr reads it back).
    static void GetLocalAddr(SockCtxt* pSockCtxt);

    // ---- receiving
    // Posts the connection's receive; 0 posted, 1 refused (the connection
    // has been closed), 3 not in use.
    int PostTcpRecv(SockCtxt* pSockCtxt);
    int PauseTcpRecv(SockCtxt* pSockCtxt);
    int ResumeTcpRecv(SockCtxt* pSockCtxt);

    // ---- sending
    int SendTcpData(SockCtxt* pSockCtxt, const WSABUF* pFirst, const WSABUF* pSecond);

    // ---- queries and the host's references
    int GetConnIOCount(SockCtxt* pSockCtxt, int32_t* pnIoCount);
    int GetConnSendBytes(SockCtxt* pSockCtxt, DWORD* pdwBytes);
    int AddConnReg(SockCtxt* pSockCtxt);
    int DelConnReg(SockCtxt* pSockCtxt);

    // The dispatch's handlers: a TCP receive's and a TCP send's completion.
    static void RecvCompleted(void* pOwner, const Completion& c);
    static void SendCompleted(void* pOwner, const Completion& c);

  private:
    // With csLock held: posts the receive; false when it was refused or no
    // buffer could be had (nothing outstanding for it; the caller closes the
    // connection after leaving the lock).
    bool PostTcpRecvLocked(SockCtxt* pSockCtxt);
    // With csLock held: whether the next receive may be posted now; if not,
    // the connection is marked held (lRecvHeld) for the send completion or
    // resume that lifts it.
    static bool MayReceive(SockCtxt* pSockCtxt);
    // After a receive callback of use lSerial (or the connect callback): the
    // next receive, unless the connection is to be held back.
    void ReceiveNext(SockCtxt* pSockCtxt, LONG lSerial);
    // A send completion that left a held connection below the low mark.
    void ResumeHeldRecv(SockCtxt* pSockCtxt, LONG lSerial);
    // A receive that completed with data on a paused connection is kept
    // instead of delivered; true when it was (the buffer is the context's).
    static bool KeepWhilePaused(SockCtxt* pSockCtxt, NetIoBuf* pNetIoBuf, DWORD dwIoSize);
    // With csLock held: posts one piece; 0 posted, 1 refused (the buffer is
    // back in the pool; the caller closes the connection).
    int PostSend(NetIoBuf* pNetIoBuf, SockCtxt* pSockCtxt);
    void OnRecv(const Completion& c);
    void OnSend(const Completion& c);
    // A failed receive or send: its line, the send's bookkeeping, the end.
    void OnFailed(const Completion& c);

    ServiceParts m_parts;
    TcpClosing* m_pClosing;
};
