// SPDX-License-Identifier: MIT
// Windows Sockets start-up and shut-down for the host process, and the
// library's version. They do not touch the net service and may be called
// whether or not it exists.
#include <cstring>

#include "include/talvorn.h"
#include "log/LogFile.h"
#include "platform/platform.h"
#include "service/NetError.h"

extern "C" {

TALVORN_EXPORT int TALVORN_CALL IOCP_Initialize(void) {
    WSADATA wsaData;
    std::memset(&wsaData, 0, sizeof(wsaData));
    WSAStartup(2, &wsaData);  // version 2.0; a failure shows at the first socket
    return 0;
}

TALVORN_EXPORT int TALVORN_CALL IOCP_UnInitialize(void) {
    WSACleanup();
    return 0;
}

// The version this library was built as, for a host to compare with the
// TALVORN_VERSION_NUMBER of the header it was compiled against.
TALVORN_EXPORT int TALVORN_CALL IOCP_GetVersion(TALVORN_DWORD* pdwVersion) {
    return ReportNetError([&] {
        if (pdwVersion == nullptr) {
            NetError::Record(WSAEFAULT);
            return TALVORN_BAD_HANDLE;
        }
        *pdwVersion = TALVORN_VERSION_NUMBER;
        return TALVORN_OK;
    });
}

// The log's folder: the writer is made there at its first line, or, if it
// exists, writes there from the next line on.
TALVORN_EXPORT int TALVORN_CALL IOCP_SetLogDir(const char* pszDir) {
    return ReportNetError([&] {
        if (pszDir == nullptr) {
            LogFile::ChooseBaseDir(nullptr);
            return TALVORN_OK;
        }
        char szBase[LOG_PATH_SIZE];
        switch (LogFile::MakeBaseDir(pszDir, szBase)) {
            case LogFile::kBaseEmpty:
                NetError::Record(WSAEINVAL);
                return TALVORN_BAD_HANDLE;
            case LogFile::kBaseTooLong:
                NetError::Record(WSAENAMETOOLONG);
                return TALVORN_BAD_HANDLE;
            case LogFile::kBaseOk:
                break;
        }
        LogFile::ChooseBaseDir(szBase);
        return TALVORN_OK;
    });
}

}  // extern "C"
