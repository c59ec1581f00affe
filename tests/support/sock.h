// SPDX-License-Identifier: MIT
// A socket of a test that closes itself, written with the Windows API names of
// platform/platform.h, so it serves alike under Winsock and the posix layer.
#pragma once

#include "platform/platform.h"

namespace tvtest {

// Owns one socket of the test; closes it at destruction.
class Sock {
  public:
    Sock() = default;
    explicit Sock(SOCKET s) : m_s(s) {}
    ~Sock() { Close(); }
    Sock(Sock&& o) noexcept : m_s(o.Release()) {}
    Sock& operator=(Sock&& o) noexcept {
        if (this != &o) {
            Close();
            m_s = o.Release();
        }
        return *this;
    }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;

    SOCKET Get() const { return m_s; }
    bool Valid() const { return m_s != INVALID_SOCKET; }
    // Gives the socket away (to the library, say); this object forgets it.
    SOCKET Release() {
        SOCKET s = m_s;
        m_s = INVALID_SOCKET;
        return s;
    }
    void Close() {
        if (m_s != INVALID_SOCKET) closesocket(m_s);
        m_s = INVALID_SOCKET;
    }
    // Closes with lingering on and a time of 0: the peer gets a reset.
    void Abort() {
        if (m_s == INVALID_SOCKET) return;
        LINGER lingerReset;
        lingerReset.l_onoff = 1;
        lingerReset.l_linger = 0;
        setsockopt(m_s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerReset),
                   sizeof(lingerReset));
        Close();
    }

  private:
    SOCKET m_s = INVALID_SOCKET;
};

}  // namespace tvtest
