// SPDX-License-Identifier: MIT
// What every export shares: the started service or its absence, the handle
// check, and the forms of a few answers.
#pragma once

#include "include/talvorn.h"
#include "service/NetError.h"
#include "service/NetService.h"
#include "service/ServiceGuard.h"
#include "service/SockAddr.h"

#include <cstring>

// The opening every export shares: a guard for the call, the started
// service (else nNoService), and op(service) with its result.
template <typename Op>
inline int WithService(int nNoService, Op op) {
    ServiceGuard guard;
    NetService* pService = NetService::StartedOf(guard);
    if (pService == nullptr) {
        NetError::Record(WSANOTINITIALISED);
        return nNoService;
    }
    return op(pService);
}

// The same for a call on a handle: nBadHandle for a pointer that is not a
// handle of this service, before anything is read through it.
template <typename Op>
inline int WithHandle(SockCtxt* pSockCtxt, int nNoService, int nBadHandle, Op op) {
    return WithService(nNoService, [&](NetService* pService) {
        return pService->IsHandle(pSockCtxt) ? op(pService) : nBadHandle;
    });
}

// A setter, which also works on a service whose start failed.
template <typename Op>
inline int WithServiceObject(Op op) {
    ServiceGuard guard;
    NetService* pService = guard.Service();
    if (pService == nullptr) {
        NetError::Record(WSANOTINITIALISED);
        return TALVORN_NO_SERVICE;
    }
    op(pService->Callbacks());
    return TALVORN_OK;
}

// A query without a place for its answer.
inline int NullOut() {
    NetError::Record(WSAEFAULT);
    return TALVORN_BAD_HANDLE;
}

// The send functions answer a null handle as a missing service (9), as
// they always have; the error says what it was.
inline int NullSendHandle() {
    NetError::Record(WSAENOTSOCK);
    return TALVORN_NO_SERVICE;
}

// The out handle of an open: written (also null) unless there was no service.
inline int OpenResult(SockCtxt* pSockCtxt, SockCtxt** ppSockCtxt) {
    if (ppSockCtxt != nullptr) *ppSockCtxt = pSockCtxt;
    return pSockCtxt != nullptr ? TALVORN_OK : TALVORN_OPEN_FAILED;
}

// The host's IPv4 destination of a datagram as a name of either family: its
// 16 bytes as they are (the system judges their family, as before), or none.
class IPv4Name {
  public:
    explicit IPv4Name(const sockaddr_in* pAddr) : m_bGiven(pAddr != nullptr) {
        std::memset(&m_name, 0, sizeof(m_name));
        if (m_bGiven) std::memcpy(&m_name.v4, pAddr, sizeof(m_name.v4));
    }
    const SockAddrAny* Get() const { return m_bGiven ? &m_name : nullptr; }

  private:
    SockAddrAny m_name;
    bool m_bGiven;
};

// The same for a TalvornAddr: the name of its own family (a record of no
// family gives a name of none, which the system refuses).
class AddrName {
  public:
    explicit AddrName(const TalvornAddr* pAddr) : m_bGiven(pAddr != nullptr) {
        std::memset(&m_name, 0, sizeof(m_name));
        if (m_bGiven) {
            SockNameFromAddr(*pAddr, pAddr->wFamily == TALVORN_FAMILY_IPV6 ? AF_INET6 : AF_INET,
                             &m_name);
        }
    }
    const SockAddrAny* Get() const { return m_bGiven ? &m_name : nullptr; }

  private:
    SockAddrAny m_name;
    bool m_bGiven;
};

// The opens and datagram sends of the IPv4 exports and of those of either
// family: the same calls, with the address read in the form given (and the
// destination of a send turned into a name by Name, from the host's Addr).
inline int OpenListenerCall(const char* pszAddr, int nPort, int nAcceptCount,
                            TALVORN_DWORD dwSockParam, SockCtxt** ppSockCtxt, AddrForm form) {
    return ReportNetError([&] {
        return WithService(TALVORN_OPEN_FAILED, [&](NetService* pService) {
            // A listener without an accept never accepts; one with tens of
            // thousands holds as many pre-made sockets. Refused before any
            // socket.
            if (nAcceptCount < 1 || nAcceptCount > MAX_ACCEPT_COUNT) {
                NetError::Record(WSAEINVAL);
                return TALVORN_OPEN_FAILED;
            }
            return OpenResult(pService->Listeners().OpenTcpListen(pszAddr, nPort, dwSockParam,
                                                                  nAcceptCount, form),
                              ppSockCtxt);
        });
    });
}

inline int OpenConnCall(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                        SockCtxt** ppSockCtxt, AddrForm form) {
    return ReportNetError([&] {
        return WithService(TALVORN_OPEN_FAILED, [&](NetService* pService) {
            return OpenResult(pService->Outgoing().OpenTcpConn(pszAddr, nPort, dwSockParam, form),
                              ppSockCtxt);
        });
    });
}

inline int OpenConnAsyncCall(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                             TALVORN_DWORD dwTimeoutMs, SockCtxt** ppSockCtxt, AddrForm form) {
    return ReportNetError([&] {
        return WithService(TALVORN_OPEN_FAILED, [&](NetService* pService) {
            SockCtxt* pSockCtxt = nullptr;
            const int nResult = pService->Outgoing().OpenTcpConnAsync(
                pszAddr, nPort, dwSockParam, dwTimeoutMs, &pSockCtxt, form);
            if (ppSockCtxt != nullptr) *ppSockCtxt = pSockCtxt;
            return nResult;
        });
    });
}

inline int OpenEndpointCall(const char* pszAddr, int nPort, TALVORN_DWORD dwSockParam,
                            SockCtxt** ppSockCtxt, AddrForm form) {
    return ReportNetError([&] {
        return WithService(TALVORN_OPEN_FAILED, [&](NetService* pService) {
            return OpenResult(
                pService->Endpoints().OpenUdpListen(pszAddr, nPort, dwSockParam, form), ppSockCtxt);
        });
    });
}

template <typename Name, typename Addr>
int SendDatagramCall(SockCtxt* pSockCtxt, const Addr* pToAddr, const char* pData,
                     TALVORN_DWORD nDataLen) {
    return ReportNetError([&] {
        if (pSockCtxt == nullptr) return NullSendHandle();
        return WithHandle(
            pSockCtxt, TALVORN_NO_SERVICE, TALVORN_BAD_HANDLE, [&](NetService* pService) {
                const Name to(pToAddr);
                return pService->Endpoints().SendUdpData(pSockCtxt, to.Get(), pData, nDataLen);
            });
    });
}

template <typename Name, typename Addr>
int SendLentDatagramCall(SockCtxt* pSockCtxt, const Addr* pToAddr, NetSendBuf* pNetSendBuf,
                         TALVORN_DWORD nDataLen) {
    return ReportNetError([&] {
        if (pSockCtxt == nullptr) return NullSendHandle();
        return WithHandle(pSockCtxt, TALVORN_NO_SERVICE, TALVORN_BAD_HANDLE,
                          [&](NetService* pService) {
                              const Name to(pToAddr);
                              return pService->Endpoints().SendUdpDataEx(pSockCtxt, to.Get(),
                                                                         pNetSendBuf, nDataLen);
                          });
    });
}
