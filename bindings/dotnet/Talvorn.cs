// SPDX-License-Identifier: MIT
//
// C# binding of TALVORN: P/Invoke declarations of every export and callback,
// and the class Net with .NET names, exceptions for status codes and the
// registered callbacks kept from the garbage collector. Addresses of either
// family go to and from System.Net.IPEndPoint (TalvornAddr.From, ToEndPoint,
// Net.EndPoint6 in the callbacks of the exports whose names end in 6).
//
// On 32-bit Windows the exports of TALVORN.dll are standard-call and carry
// their decorated names ("_IOCP_AddConnReg@4"); elsewhere libtalvorn.so
// exports the plain names. Both sets of declarations are here, and Net picks
// the one of the running process; P/Invoke binds a declaration only when it
// is first called, so the other set is never looked up. The decorated names
// are bound, not the plain aliases TALVORN.dll has too since 1.1.0, so that
// the binding also loads an older DLL.
//
// TALVORN.dll is a 32-bit DLL: on Windows the host must run as a 32-bit
// process (PlatformTarget x86, or a win-x86 runtime). In a 64-bit process
// every call of Net throws PlatformNotSupportedException saying so, instead
// of failing to load the DLL.
//
// Handles are IntPtr, not SafeHandle: the library, not the host, releases a
// handle (after the close of a listener or endpoint, after the close call or
// the disconnect callback of a connection, and all of them at the stop) and
// may hand its address out again, so a SafeHandle that closed it when
// collected would close a released handle or another socket's; and the type
// of every handle in the API and in the callbacks would change.
//
// Build: mcs -target:library -out:Talvorn.Net.dll Talvorn.cs
// or reference Talvorn.Net.csproj beside it (netstandard2.0).
using System;
using System.Net;
using System.Runtime.InteropServices;

namespace Talvorn
{
    /// <summary>The status codes of the exports (a UDP send may also return a
    /// Windows Sockets error number).</summary>
    public enum Status
    {
        Ok = 0,
        NullHandle = 1,
        OpenFailed = 2,
        BadHandle = 3,
        NoPort = 4,
        NoRecord = 6,
        NoThread = 7,
        ServiceExists = 8,
        NoService = 9,
        SendFailed = 10,
        /// <summary>A text does not fit the buffer given.</summary>
        BufferTooSmall = 11,
        /// <summary>WSAEFAULT: a UDP send without a destination.</summary>
        WsaFault = 10014,
        /// <summary>WSAEMSGSIZE: a UDP send longer than 1472 bytes.</summary>
        WsaMessageSize = 10040,
    }

    /// <summary>A call returned a status other than 0. NetError is the Windows
    /// Sockets error that says why (what Net.GetLastNetError gave right after the
    /// call, on its thread; 0 when not known), StatusText and NetErrorText the
    /// library's texts for both (null when not known).</summary>
    public class TalvornException : Exception
    {
        public readonly string Function;
        public readonly int Code;
        public readonly int NetError;
        public readonly string StatusText;
        public readonly string NetErrorText;

        public TalvornException(string function, int code)
            : this(function, code, 0, null, null)
        {
        }

        public TalvornException(string function, int code, int netError, string statusText,
                                string netErrorText)
            : base(Format(function, code, netError, statusText, netErrorText))
        {
            Function = function;
            Code = code;
            NetError = netError;
            StatusText = statusText;
            NetErrorText = netErrorText;
        }

        static string Format(string function, int code, int netError, string statusText,
                             string netErrorText)
        {
            string message = string.Format("{0} returned {1} ({2})", function, code, Describe(code));
            if (statusText != null) message += ": " + statusText;
            if (netError != 0)
                message += string.Format("; Windows Sockets error {0}: {1}", netError,
                                         netErrorText ?? "?");
            return message;
        }

        public Status Status { get { return (Status)Code; } }

        static string Describe(int code)
        {
            return Enum.IsDefined(typeof(Status), code) ? ((Status)code).ToString()
                                                        : "a Windows Sockets error";
        }
    }

    /// <summary>struct sockaddr_in: 16 bytes, port and address in network byte order.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct SockAddrIn
    {
        public ushort sin_family;
        public ushort sin_port;
        public uint sin_addr;
        public ulong sin_zero;

        public static SockAddrIn From(IPEndPoint endPoint)
        {
            var addr = new SockAddrIn();
            addr.sin_family = 2; // AF_INET
            addr.sin_port = (ushort)IPAddress.HostToNetworkOrder((short)endPoint.Port);
            addr.sin_addr = BitConverter.ToUInt32(endPoint.Address.GetAddressBytes(), 0);
            return addr;
        }

        public IPEndPoint ToEndPoint()
        {
            return new IPEndPoint(new IPAddress(BitConverter.GetBytes(sin_addr)),
                                  (ushort)IPAddress.NetworkToHostOrder((short)sin_port));
        }
    }

    /// <summary>One part of a TCP message: length, then pointer.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct WSABUF
    {
        public uint len;
        public IntPtr buf;
    }

    /// <summary>A send buffer lent by Net.GetNetSendBuf.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct NetSendBuf
    {
        public IntPtr pBuf;
        public ushort wBufSize;
        public IntPtr pNetIoBuf;
    }

    /// <summary>
    /// The service's counters, filled by Net.GetNetCounters: the record
    /// TalvornCounters of talvorn.h, 120 bytes with the 64-bit fields at
    /// multiples of 8 on every system.
    /// </summary>
    [StructLayout(LayoutKind.Sequential, Size = 120)]
    public struct TalvornCounters
    {
        public uint cbSize;
        public uint dwTcpConnsOpen;
        public ulong qwTcpAccepted;
        public ulong qwTcpConnectedOut;
        public ulong qwTcpAdopted;
        public ulong qwTcpClosedByPeer;
        public ulong qwTcpClosedByHost;
        public ulong qwTcpClosedIdle;
        public ulong qwTcpBytesRecv;
        public ulong qwTcpBytesSent;
        public ulong qwUdpDatagramsRecv;
        public ulong qwUdpDatagramsSent;
        public ulong qwTcpSendPending;
        public uint dwSockCtxtInUse;
        public uint dwSockCtxtFree;
        public uint dwSockCtxtBlocks;
        public uint dwNetIoBufInUse;
        public uint dwNetIoBufFree;
        public uint dwNetIoBufBlocks;
    }

    /// <summary>
    /// An address of either family with its port, as the exports whose names end
    /// in 6 take and give it: the record TalvornAddr of talvorn.h, 24 bytes on
    /// every system. wFamily is Net.FamilyIpv4 or Net.FamilyIpv6 (the library's
    /// own numbers, not the system's AF_ values), wPort in host byte order,
    /// abyAddr in network byte order (an IPv4 address in its first 4 bytes).
    /// From and ToEndPoint go to and from System.Net.IPEndPoint.
    /// </summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct TalvornAddr
    {
        public ushort wFamily;
        public ushort wPort;
        public uint dwScopeId;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 16)]
        public byte[] abyAddr;

        /// <summary>A record of no family (Net.FamilyNone), its address all zero.</summary>
        public static TalvornAddr Empty()
        {
            return new TalvornAddr { abyAddr = new byte[16] };
        }

        /// <summary>The record of an IPv4 or IPv6 end point (an IPv6 one with its scope).</summary>
        public static TalvornAddr From(IPEndPoint endPoint)
        {
            if (endPoint == null) throw new ArgumentNullException("endPoint");
            TalvornAddr addr = Empty();
            byte[] bytes = endPoint.Address.GetAddressBytes();
            if (endPoint.AddressFamily == System.Net.Sockets.AddressFamily.InterNetworkV6)
            {
                addr.wFamily = Net.FamilyIpv6;
                addr.dwScopeId = (uint)endPoint.Address.ScopeId;
            }
            else if (endPoint.AddressFamily == System.Net.Sockets.AddressFamily.InterNetwork)
            {
                addr.wFamily = Net.FamilyIpv4;
            }
            else
            {
                throw new ArgumentException("neither IPv4 nor IPv6: " + endPoint, "endPoint");
            }
            Array.Copy(bytes, addr.abyAddr, bytes.Length);
            addr.wPort = (ushort)endPoint.Port;
            return addr;
        }

        /// <summary>The record as an IPEndPoint; null for a record of no family.</summary>
        public IPEndPoint ToEndPoint()
        {
            if (wFamily == Net.FamilyIpv4)
            {
                var v4 = new byte[4];
                Array.Copy(abyAddr, v4, 4);
                return new IPEndPoint(new IPAddress(v4), wPort);
            }
            if (wFamily == Net.FamilyIpv6)
                return new IPEndPoint(new IPAddress((byte[])abyAddr.Clone(), dwScopeId), wPort);
            return null;
        }

        /// <summary>The address with its port as the library writes it: "[::1]:7000".</summary>
        public override string ToString()
        {
            if (wFamily != Net.FamilyIpv4 && wFamily != Net.FamilyIpv6) return "(no address)";
            return Net.FormatAddr(this, true);
        }
    }

    // The callbacks: standard-call, pointers as IntPtr (valid during the
    // call only), the registered user value last.
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void TcpConnCallback(IntPtr pLocalAddr, IntPtr pRemoteAddr, IntPtr pSockCtxt,
                                         uint dwListenParam, ref uint pdwSockParam, uint dwUser);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void TcpDisCntCallback(IntPtr pSockCtxt, uint dwSockParam, uint dwUser);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void SendCompleteCallBack(IntPtr pSockCtxt, uint dwSockParam, uint dwUser);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void RecvDataCallBack(uint dwSockType, IntPtr pData, uint dwDataLen,
                                          IntPtr pPeerAddr, IntPtr pSockCtxt, uint dwSockParam,
                                          uint dwUser);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void TcpConnectResultCallback(IntPtr pSockCtxt, uint dwSockParam, uint dwError,
                                                  uint dwUser);

    // For handles of either family: the addresses as TalvornAddr records
    // (Net.EndPoint6 reads them).
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void TcpConnCallback6(IntPtr pLocalAddr, IntPtr pRemoteAddr, IntPtr pSockCtxt,
                                          uint dwListenParam, ref uint pdwSockParam, uint dwUser);
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void RecvDataCallBack6(uint dwSockType, IntPtr pData, uint dwDataLen,
                                           IntPtr pPeerAddr, IntPtr pSockCtxt, uint dwSockParam,
                                           uint dwUser);

    /// <summary>The exports of TALVORN.dll on 32-bit Windows, by their decorated names.</summary>
    public static class Win32Imports
    {
        const string Lib = "TALVORN.dll";
        const CallingConvention Cc = CallingConvention.StdCall;

        [DllImport(Lib, EntryPoint = "_IOCP_Initialize@0", CallingConvention = Cc)]
        public static extern int IOCP_Initialize();
        [DllImport(Lib, EntryPoint = "_IOCP_UnInitialize@0", CallingConvention = Cc)]
        public static extern int IOCP_UnInitialize();
        [DllImport(Lib, EntryPoint = "_IOCP_StartNetService@8", CallingConvention = Cc)]
        public static extern int IOCP_StartNetService(int nSockCtxtBlock, int nNetIoBufBlock);
        [DllImport(Lib, EntryPoint = "_IOCP_StopNetService@0", CallingConvention = Cc)]
        public static extern int IOCP_StopNetService();
        [DllImport(Lib, EntryPoint = "_IOCP_SetTcpConnCallback@8", CallingConvention = Cc)]
        public static extern int IOCP_SetTcpConnCallback(uint dwUser, TcpConnCallback pfn);
        [DllImport(Lib, EntryPoint = "_IOCP_SetTcpDisCntCallback@8", CallingConvention = Cc)]
        public static extern int IOCP_SetTcpDisCntCallback(uint dwUser, TcpDisCntCallback pfn);
        [DllImport(Lib, EntryPoint = "_IOCP_SetSendCompleteCallBack@8", CallingConvention = Cc)]
        public static extern int IOCP_SetSendCompleteCallBack(uint dwUser, SendCompleteCallBack pfn);
        [DllImport(Lib, EntryPoint = "_IOCP_SetRecvDataCallBack@8", CallingConvention = Cc)]
        public static extern int IOCP_SetRecvDataCallBack(uint dwUser, RecvDataCallBack pfn);
        [DllImport(Lib, EntryPoint = "_IOCP_OpenTcpListen@20", CallingConvention = Cc)]
        public static extern int IOCP_OpenTcpListen(string pszAddr, int nPort, int nAcceptCount,
                                                    uint dwSockParam, out IntPtr ppSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_CloseTcpListen@4", CallingConvention = Cc)]
        public static extern int IOCP_CloseTcpListen(IntPtr pSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_OpenTcpConn@16", CallingConvention = Cc)]
        public static extern int IOCP_OpenTcpConn(string pszAddr, int nPort, uint dwSockParam,
                                                  out IntPtr ppSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_BindTcpConn@12", CallingConvention = Cc)]
        public static extern int IOCP_BindTcpConn(UIntPtr hSocket, uint dwSockParam,
                                                  out IntPtr ppSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_CloseTcpConn@4", CallingConvention = Cc)]
        public static extern int IOCP_CloseTcpConn(IntPtr pSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_GetConnIOCount@8", CallingConvention = Cc)]
        public static extern int IOCP_GetConnIOCount(IntPtr pSockCtxt, out int pnIoCount);
        [DllImport(Lib, EntryPoint = "_IOCP_GetConnSendBytes@8", CallingConvention = Cc)]
        public static extern int IOCP_GetConnSendBytes(IntPtr pSockCtxt, out uint pdwBytes);
        [DllImport(Lib, EntryPoint = "_IOCP_PauseTcpRecv@4", CallingConvention = Cc)]
        public static extern int IOCP_PauseTcpRecv(IntPtr pSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_ResumeTcpRecv@4", CallingConvention = Cc)]
        public static extern int IOCP_ResumeTcpRecv(IntPtr pSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_OpenTcpConnAsync@20", CallingConvention = Cc)]
        public static extern int IOCP_OpenTcpConnAsync(string pszAddr, int nPort, uint dwSockParam,
                                                       uint dwTimeoutMs, out IntPtr ppSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_SetTcpConnectResultCallback@8", CallingConvention = Cc)]
        public static extern int IOCP_SetTcpConnectResultCallback(uint dwUser,
                                                                  TcpConnectResultCallback pfn);
        [DllImport(Lib, EntryPoint = "_IOCP_AddConnReg@4", CallingConvention = Cc)]
        public static extern int IOCP_AddConnReg(IntPtr pSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_DelConnReg@4", CallingConvention = Cc)]
        public static extern int IOCP_DelConnReg(IntPtr pSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_SendTcpData@12", CallingConvention = Cc)]
        public static extern int IOCP_SendTcpData(IntPtr pSockCtxt, ref WSABUF pFirst,
                                                  ref WSABUF pSecond);
        [DllImport(Lib, EntryPoint = "_IOCP_OpenUdpListen@16", CallingConvention = Cc)]
        public static extern int IOCP_OpenUdpListen(string pszAddr, int nPort, uint dwSockParam,
                                                    out IntPtr ppSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_CloseUdpListen@4", CallingConvention = Cc)]
        public static extern int IOCP_CloseUdpListen(IntPtr pSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_SendUdpData@16", CallingConvention = Cc)]
        public static extern int IOCP_SendUdpData(IntPtr pSockCtxt, ref SockAddrIn pToAddr,
                                                  byte[] pData, uint nDataLen);
        [DllImport(Lib, EntryPoint = "_IOCP_SendUdpDataEx@16", CallingConvention = Cc)]
        public static extern int IOCP_SendUdpDataEx(IntPtr pSockCtxt, ref SockAddrIn pToAddr,
                                                    ref NetSendBuf pNetSendBuf, uint nDataLen);
        [DllImport(Lib, EntryPoint = "_IOCP_GetNetSendBuf@4", CallingConvention = Cc)]
        public static extern int IOCP_GetNetSendBuf(ref NetSendBuf pNetSendBuf);
        [DllImport(Lib, EntryPoint = "_IOCP_FreeNetSendBuf@4", CallingConvention = Cc)]
        public static extern int IOCP_FreeNetSendBuf(ref NetSendBuf pNetSendBuf);
        [DllImport(Lib, EntryPoint = "_IOCP_GetVersion@4", CallingConvention = Cc)]
        public static extern int IOCP_GetVersion(out uint pdwVersion);
        [DllImport(Lib, EntryPoint = "_IOCP_GetNetCounters@4", CallingConvention = Cc)]
        public static extern int IOCP_GetNetCounters(ref TalvornCounters pCounters);
        [DllImport(Lib, EntryPoint = "_IOCP_SetLogDir@4", CallingConvention = Cc)]
        public static extern int IOCP_SetLogDir(string pszDir);
        [DllImport(Lib, EntryPoint = "_IOCP_SetIdleTimeout@8", CallingConvention = Cc)]
        public static extern int IOCP_SetIdleTimeout(uint dwConnKinds, uint dwTimeoutMs);
        [DllImport(Lib, EntryPoint = "_IOCP_GetLocalAddr@8", CallingConvention = Cc)]
        public static extern int IOCP_GetLocalAddr(IntPtr pSockCtxt, out SockAddrIn pLocalAddr);
        [DllImport(Lib, EntryPoint = "_IOCP_GetLastNetError@0", CallingConvention = Cc)]
        public static extern int IOCP_GetLastNetError();
        [DllImport(Lib, EntryPoint = "_IOCP_GetStatusText@16", CallingConvention = Cc)]
        public static extern int IOCP_GetStatusText(int nStatus, byte[] pszText, uint cbText,
                                                    out uint pcbNeeded);
        [DllImport(Lib, EntryPoint = "_IOCP_GetNetErrorText@16", CallingConvention = Cc)]
        public static extern int IOCP_GetNetErrorText(int nError, byte[] pszText, uint cbText,
                                                      out uint pcbNeeded);
        [DllImport(Lib, EntryPoint = "_IOCP_SetTcpConnCallback6@8", CallingConvention = Cc)]
        public static extern int IOCP_SetTcpConnCallback6(uint dwUser, TcpConnCallback6 pfn);
        [DllImport(Lib, EntryPoint = "_IOCP_SetRecvDataCallBack6@8", CallingConvention = Cc)]
        public static extern int IOCP_SetRecvDataCallBack6(uint dwUser, RecvDataCallBack6 pfn);
        [DllImport(Lib, EntryPoint = "_IOCP_OpenTcpListen6@20", CallingConvention = Cc)]
        public static extern int IOCP_OpenTcpListen6(string pszAddr, int nPort, int nAcceptCount,
                                                     uint dwSockParam, out IntPtr ppSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_OpenTcpConn6@16", CallingConvention = Cc)]
        public static extern int IOCP_OpenTcpConn6(string pszAddr, int nPort, uint dwSockParam,
                                                   out IntPtr ppSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_OpenTcpConnAsync6@20", CallingConvention = Cc)]
        public static extern int IOCP_OpenTcpConnAsync6(string pszAddr, int nPort, uint dwSockParam,
                                                        uint dwTimeoutMs, out IntPtr ppSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_OpenUdpListen6@16", CallingConvention = Cc)]
        public static extern int IOCP_OpenUdpListen6(string pszAddr, int nPort, uint dwSockParam,
                                                     out IntPtr ppSockCtxt);
        [DllImport(Lib, EntryPoint = "_IOCP_SendUdpData6@16", CallingConvention = Cc)]
        public static extern int IOCP_SendUdpData6(IntPtr pSockCtxt, ref TalvornAddr pToAddr,
                                                   byte[] pData, uint nDataLen);
        [DllImport(Lib, EntryPoint = "_IOCP_SendUdpDataEx6@16", CallingConvention = Cc)]
        public static extern int IOCP_SendUdpDataEx6(IntPtr pSockCtxt, ref TalvornAddr pToAddr,
                                                     ref NetSendBuf pNetSendBuf, uint nDataLen);
        [DllImport(Lib, EntryPoint = "_IOCP_GetLocalAddr6@8", CallingConvention = Cc)]
        public static extern int IOCP_GetLocalAddr6(IntPtr pSockCtxt, out TalvornAddr pLocalAddr);
        [DllImport(Lib, EntryPoint = "_IOCP_GetPeerAddr6@8", CallingConvention = Cc)]
        public static extern int IOCP_GetPeerAddr6(IntPtr pSockCtxt, out TalvornAddr pPeerAddr);
        [DllImport(Lib, EntryPoint = "_IOCP_ParseAddr@12", CallingConvention = Cc)]
        public static extern int IOCP_ParseAddr(string pszText, int nPort, out TalvornAddr pAddr);
        [DllImport(Lib, EntryPoint = "_IOCP_FormatAddr@20", CallingConvention = Cc)]
        public static extern int IOCP_FormatAddr(ref TalvornAddr pAddr, int bWithPort, byte[] pszText,
                                                 uint cbText, out uint pcbNeeded);
    }

    /// <summary>The exports of libtalvorn.so, by their plain names.</summary>
    public static class PosixImports
    {
        const string Lib = "talvorn"; // libtalvorn.so on the loader's search path
        const CallingConvention Cc = CallingConvention.Cdecl;

        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_Initialize();
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_UnInitialize();
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_StartNetService(int nSockCtxtBlock, int nNetIoBufBlock);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_StopNetService();
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SetTcpConnCallback(uint dwUser, TcpConnCallback pfn);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SetTcpDisCntCallback(uint dwUser, TcpDisCntCallback pfn);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SetSendCompleteCallBack(uint dwUser, SendCompleteCallBack pfn);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SetRecvDataCallBack(uint dwUser, RecvDataCallBack pfn);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_OpenTcpListen(string pszAddr, int nPort, int nAcceptCount,
                                                    uint dwSockParam, out IntPtr ppSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_CloseTcpListen(IntPtr pSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_OpenTcpConn(string pszAddr, int nPort, uint dwSockParam,
                                                  out IntPtr ppSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_BindTcpConn(UIntPtr hSocket, uint dwSockParam,
                                                  out IntPtr ppSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_CloseTcpConn(IntPtr pSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_GetConnIOCount(IntPtr pSockCtxt, out int pnIoCount);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_GetConnSendBytes(IntPtr pSockCtxt, out uint pdwBytes);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_PauseTcpRecv(IntPtr pSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_ResumeTcpRecv(IntPtr pSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_OpenTcpConnAsync(string pszAddr, int nPort, uint dwSockParam,
                                                       uint dwTimeoutMs, out IntPtr ppSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SetTcpConnectResultCallback(uint dwUser,
                                                                  TcpConnectResultCallback pfn);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_AddConnReg(IntPtr pSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_DelConnReg(IntPtr pSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SendTcpData(IntPtr pSockCtxt, ref WSABUF pFirst,
                                                  ref WSABUF pSecond);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_OpenUdpListen(string pszAddr, int nPort, uint dwSockParam,
                                                    out IntPtr ppSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_CloseUdpListen(IntPtr pSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SendUdpData(IntPtr pSockCtxt, ref SockAddrIn pToAddr,
                                                  byte[] pData, uint nDataLen);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SendUdpDataEx(IntPtr pSockCtxt, ref SockAddrIn pToAddr,
                                                    ref NetSendBuf pNetSendBuf, uint nDataLen);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_GetNetSendBuf(ref NetSendBuf pNetSendBuf);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_FreeNetSendBuf(ref NetSendBuf pNetSendBuf);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_GetVersion(out uint pdwVersion);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_GetNetCounters(ref TalvornCounters pCounters);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SetLogDir(string pszDir);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SetIdleTimeout(uint dwConnKinds, uint dwTimeoutMs);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_GetLocalAddr(IntPtr pSockCtxt, out SockAddrIn pLocalAddr);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_GetLastNetError();
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_GetStatusText(int nStatus, byte[] pszText, uint cbText,
                                                    out uint pcbNeeded);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_GetNetErrorText(int nError, byte[] pszText, uint cbText,
                                                      out uint pcbNeeded);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SetTcpConnCallback6(uint dwUser, TcpConnCallback6 pfn);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SetRecvDataCallBack6(uint dwUser, RecvDataCallBack6 pfn);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_OpenTcpListen6(string pszAddr, int nPort, int nAcceptCount,
                                                     uint dwSockParam, out IntPtr ppSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_OpenTcpConn6(string pszAddr, int nPort, uint dwSockParam,
                                                   out IntPtr ppSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_OpenTcpConnAsync6(string pszAddr, int nPort, uint dwSockParam,
                                                        uint dwTimeoutMs, out IntPtr ppSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_OpenUdpListen6(string pszAddr, int nPort, uint dwSockParam,
                                                     out IntPtr ppSockCtxt);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SendUdpData6(IntPtr pSockCtxt, ref TalvornAddr pToAddr,
                                                   byte[] pData, uint nDataLen);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_SendUdpDataEx6(IntPtr pSockCtxt, ref TalvornAddr pToAddr,
                                                     ref NetSendBuf pNetSendBuf, uint nDataLen);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_GetLocalAddr6(IntPtr pSockCtxt, out TalvornAddr pLocalAddr);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_GetPeerAddr6(IntPtr pSockCtxt, out TalvornAddr pPeerAddr);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_ParseAddr(string pszText, int nPort, out TalvornAddr pAddr);
        [DllImport(Lib, CallingConvention = Cc)]
        public static extern int IOCP_FormatAddr(ref TalvornAddr pAddr, int bWithPort, byte[] pszText,
                                                 uint cbText, out uint pcbNeeded);
    }

    /// <summary>
    /// The exports with .NET names: a status other than 0 is thrown as a
    /// TalvornException. Callbacks run on the library's worker threads; the
    /// delegates registered here are kept from the garbage collector until
    /// the service stops (also those replaced, which a worker may still be
    /// running). An exception thrown by a callback is written to standard
    /// error and goes no further. A service started here and not stopped by
    /// the host is stopped when the process exits normally
    /// (AppDomain.ProcessExit: the return from Main, Environment.Exit), while
    /// the runtime still serves the callbacks; not after a crash or a kill.
    /// </summary>
    public static class Net
    {
        public const int SockTypeTcp = 1;
        public const int SockTypeUdp = 2;
        /// <summary>Largest receive, TCP send piece or datagram, in bytes.</summary>
        public const int IoSize = 1472;
        /// <summary>Bytes a connection may hold posted and not yet sent when more is sent to it.</summary>
        public const int MaxUnsentBytes = 8 * 1024 * 1024;
        /// <summary>Flow control: no receive is posted on a connection holding this many
        /// bytes unsent, until its sends drain below UnsentLowMark.</summary>
        public const int UnsentHighMark = 1024 * 1024;
        /// <summary>Flow control: the level below which a held connection receives again.</summary>
        public const int UnsentLowMark = 256 * 1024;
        /// <summary>The kinds of TCP connection for SetIdleTimeout, one bit each.</summary>
        public const uint ConnAccepted = 0x1, ConnOutgoing = 0x2, ConnAdopted = 0x4, ConnAll = 0x7;
        /// <summary>The idle time of every kind at each start, in ms; IdleNever (0) turns
        /// the close off.</summary>
        public const uint IdleTimeoutDefault = 60000, IdleNever = 0;
        /// <summary>The longest log folder SetLogDir takes, in bytes.</summary>
        public const int LogDirMax = 192;
        /// <summary>The families of a TalvornAddr.</summary>
        public const ushort FamilyNone = 0, FamilyIpv4 = 4, FamilyIpv6 = 6;
        /// <summary>Room for the longest text FormatAddr can give, its terminating zero included.</summary>
        public const int AddrTextSize = 72;

        /// <summary>True where the exports carry decorated names (32-bit Windows).</summary>
        public static readonly bool Decorated =
            IntPtr.Size == 4 && Environment.OSVersion.Platform == PlatformID.Win32NT;

        /// <summary>
        /// Why a process of this platform and pointer size (IntPtr.Size) cannot
        /// use the library, or null when it can: on Windows TALVORN.dll is a
        /// 32-bit DLL, which a 64-bit process cannot load.
        /// </summary>
        public static string ProcessMismatch(PlatformID platform, int pointerSize)
        {
            if (platform != PlatformID.Win32NT || pointerSize == 4) return null;
            return "TALVORN.dll is a 32-bit DLL and this is a " + 8 * pointerSize +
                   "-bit process, which cannot load it: run the host as a 32-bit (x86) process " +
                   "(PlatformTarget x86, or the win-x86 runtime)";
        }

        static readonly string s_mismatch =
            ProcessMismatch(Environment.OSVersion.Platform, IntPtr.Size);

        // The set of declarations every call takes; in a process that can load
        // neither, the reason, before any declaration is bound.
        static bool Win32
        {
            get
            {
                if (s_mismatch != null) throw new PlatformNotSupportedException(s_mismatch);
                return Decorated;
            }
        }

        static readonly object s_lock = new object();
        static readonly System.Collections.Generic.List<Delegate> s_kept =
            new System.Collections.Generic.List<Delegate>();

        static void Check(string function, int status)
        {
            if (status == 0) return;
            // Read at once, on the thread of the call: its next failed call
            // would replace it.
            int netError = GetLastNetError();
            throw new TalvornException(function, status, netError, GetStatusText(status),
                                       GetNetErrorText(netError));
        }

        /// <summary>The Windows Sockets error of this thread's last failed call of the
        /// library (0 when none failed); a call that succeeds leaves it.</summary>
        public static int GetLastNetError()
        {
            return Win32 ? Win32Imports.IOCP_GetLastNetError() : PosixImports.IOCP_GetLastNetError();
        }

        delegate int TextCall(int code, byte[] text, uint size, out uint needed);

        static string Text(TextCall call, int code)
        {
            var text = new byte[128]; // every text of the library fits; asked again if one does not
            uint needed;
            int status = call(code, text, (uint)text.Length, out needed);
            if (status == (int)Status.BufferTooSmall && needed > text.Length)
            {
                text = new byte[needed];
                status = call(code, text, (uint)text.Length, out needed);
            }
            if (status != 0) return null;
            int length = Array.IndexOf(text, (byte)0);
            return System.Text.Encoding.ASCII.GetString(text, 0, length < 0 ? text.Length : length);
        }

        /// <summary>The library's short English text for a status code.</summary>
        public static string GetStatusText(int status)
        {
            return Win32 ? Text(Win32Imports.IOCP_GetStatusText, status)
                         : Text(PosixImports.IOCP_GetStatusText, status);
        }

        /// <summary>The library's short English text for a Windows Sockets error,
        /// "WSAEADDRINUSE: the address and port are in use".</summary>
        public static string GetNetErrorText(int error)
        {
            return Win32 ? Text(Win32Imports.IOCP_GetNetErrorText, error)
                         : Text(PosixImports.IOCP_GetNetErrorText, error);
        }

        // A service started through StartNetService and not stopped since, and
        // whether the exit's stop is hooked (once per process).
        static bool s_started;
        static bool s_exitHooked;

        // The stop a host that ends without one still gets: a worker calling a
        // delegate into a runtime that is going away would end the process
        // badly. It waits for the callbacks running.
        static void StopAtExit(object sender, EventArgs e)
        {
            lock (s_lock)
            {
                if (!s_started) return;
            }
            try
            {
                StopNetService();
            }
            catch (TalvornException)
            {
                // nothing else the exit could do
            }
        }

        static void Keep(Delegate callback)
        {
            if (callback == null) return;
            lock (s_lock) s_kept.Add(callback);
        }

        public static Version GetVersion()
        {
            uint v;
            Check("IOCP_GetVersion",
                  Win32 ? Win32Imports.IOCP_GetVersion(out v) : PosixImports.IOCP_GetVersion(out v));
            return new Version((int)(v >> 16), (int)((v >> 8) & 0xFF), (int)(v & 0xFF));
        }

        /// <summary>Names the folder of the library's log (its Log directory and
        /// LOGFILE.INI go there) instead of the one of mono or the host's
        /// executable: call it first, before Initialize, and no line goes anywhere else.
        /// The folder is made absolute here; null goes back to TALVORN_LOG_DIR, else the
        /// executable's folder. An empty or too long folder (more than LogDirMax bytes)
        /// throws TalvornException with status 3.</summary>
        public static void SetLogDir(string folder)
        {
            if (!string.IsNullOrEmpty(folder)) folder = System.IO.Path.GetFullPath(folder);
            Check("IOCP_SetLogDir",
                  Win32 ? Win32Imports.IOCP_SetLogDir(folder) : PosixImports.IOCP_SetLogDir(folder));
        }

        public static void Initialize()
        {
            Check("IOCP_Initialize",
                  Win32 ? Win32Imports.IOCP_Initialize() : PosixImports.IOCP_Initialize());
        }

        public static void UnInitialize()
        {
            Check("IOCP_UnInitialize",
                  Win32 ? Win32Imports.IOCP_UnInitialize() : PosixImports.IOCP_UnInitialize());
        }

        /// <summary>Starts the one service of the process; if the host does not
        /// stop it, it is stopped when the process exits.</summary>
        public static void StartNetService(int nSockCtxtBlock = 1024, int nNetIoBufBlock = 4096)
        {
            Check("IOCP_StartNetService",
                  Win32 ? Win32Imports.IOCP_StartNetService(nSockCtxtBlock, nNetIoBufBlock)
                            : PosixImports.IOCP_StartNetService(nSockCtxtBlock, nNetIoBufBlock));
            lock (s_lock)
            {
                s_started = true;
                if (!s_exitHooked)
                {
                    AppDomain.CurrentDomain.ProcessExit += StopAtExit;
                    s_exitHooked = true;
                }
            }
        }

        /// <summary>Stops the service (never from a callback); the delegates are let go.</summary>
        public static void StopNetService()
        {
            Check("IOCP_StopNetService",
                  Win32 ? Win32Imports.IOCP_StopNetService() : PosixImports.IOCP_StopNetService());
            lock (s_lock)
            {
                s_kept.Clear();
                s_started = false;
            }
        }

        // An exception must not unwind into the library (on a worker thread it
        // would end the process): it is written to standard error and dropped.
        static void Report(Exception e)
        {
            Console.Error.WriteLine("Talvorn: a callback threw: " + e);
        }

        public static void SetTcpConnCallback(TcpConnCallback callback, uint dwUser = 0)
        {
            if (callback != null)
            {
                TcpConnCallback user = callback;
                callback = (IntPtr pLocal, IntPtr pRemote, IntPtr h, uint listenParam,
                            ref uint sockParam, uint u) =>
                {
                    try { user(pLocal, pRemote, h, listenParam, ref sockParam, u); }
                    catch (Exception e) { Report(e); }
                };
            }
            Keep(callback);
            Check("IOCP_SetTcpConnCallback",
                  Win32 ? Win32Imports.IOCP_SetTcpConnCallback(dwUser, callback)
                            : PosixImports.IOCP_SetTcpConnCallback(dwUser, callback));
        }

        public static void SetTcpDisCntCallback(TcpDisCntCallback callback, uint dwUser = 0)
        {
            if (callback != null)
            {
                TcpDisCntCallback user = callback;
                callback = (h, param, u) =>
                {
                    try { user(h, param, u); }
                    catch (Exception e) { Report(e); }
                };
            }
            Keep(callback);
            Check("IOCP_SetTcpDisCntCallback",
                  Win32 ? Win32Imports.IOCP_SetTcpDisCntCallback(dwUser, callback)
                            : PosixImports.IOCP_SetTcpDisCntCallback(dwUser, callback));
        }

        public static void SetSendCompleteCallBack(SendCompleteCallBack callback, uint dwUser = 0)
        {
            if (callback != null)
            {
                SendCompleteCallBack user = callback;
                callback = (h, param, u) =>
                {
                    try { user(h, param, u); }
                    catch (Exception e) { Report(e); }
                };
            }
            Keep(callback);
            Check("IOCP_SetSendCompleteCallBack",
                  Win32 ? Win32Imports.IOCP_SetSendCompleteCallBack(dwUser, callback)
                            : PosixImports.IOCP_SetSendCompleteCallBack(dwUser, callback));
        }

        public static void SetRecvDataCallBack(RecvDataCallBack callback, uint dwUser = 0)
        {
            if (callback != null)
            {
                RecvDataCallBack user = callback;
                callback = (type, pData, len, pPeer, h, param, u) =>
                {
                    try { user(type, pData, len, pPeer, h, param, u); }
                    catch (Exception e) { Report(e); }
                };
            }
            Keep(callback);
            Check("IOCP_SetRecvDataCallBack",
                  Win32 ? Win32Imports.IOCP_SetRecvDataCallBack(dwUser, callback)
                            : PosixImports.IOCP_SetRecvDataCallBack(dwUser, callback));
        }

        public static IntPtr OpenTcpListen(string address, int port, int acceptCount = 64,
                                           uint dwSockParam = 0)
        {
            IntPtr h;
            Check("IOCP_OpenTcpListen",
                  Win32 ? Win32Imports.IOCP_OpenTcpListen(address, port, acceptCount, dwSockParam, out h)
                            : PosixImports.IOCP_OpenTcpListen(address, port, acceptCount, dwSockParam, out h));
            return h;
        }

        public static void CloseTcpListen(IntPtr h)
        {
            Check("IOCP_CloseTcpListen",
                  Win32 ? Win32Imports.IOCP_CloseTcpListen(h) : PosixImports.IOCP_CloseTcpListen(h));
        }

        /// <summary>Connects, blocking the calling thread; never from a callback.</summary>
        public static IntPtr OpenTcpConn(string address, int port, uint dwSockParam = 0)
        {
            IntPtr h;
            Check("IOCP_OpenTcpConn",
                  Win32 ? Win32Imports.IOCP_OpenTcpConn(address, port, dwSockParam, out h)
                            : PosixImports.IOCP_OpenTcpConn(address, port, dwSockParam, out h));
            return h;
        }

        /// <summary>Registers the callback for the outcome of OpenTcpConnAsync.</summary>
        public static void SetTcpConnectResultCallback(TcpConnectResultCallback callback,
                                                       uint dwUser = 0)
        {
            if (callback != null)
            {
                TcpConnectResultCallback user = callback;
                callback = (h, param, error, u) =>
                {
                    try { user(h, param, error, u); }
                    catch (Exception e) { Report(e); }
                };
            }
            Keep(callback);
            Check("IOCP_SetTcpConnectResultCallback",
                  Win32 ? Win32Imports.IOCP_SetTcpConnectResultCallback(dwUser, callback)
                            : PosixImports.IOCP_SetTcpConnectResultCallback(dwUser, callback));
        }

        /// <summary>Starts a connect that does not block; the outcome comes through
        /// the connect-result callback. timeoutMs 0: the system's limit.</summary>
        public static IntPtr OpenTcpConnAsync(string address, int port, uint dwSockParam = 0,
                                              uint timeoutMs = 0)
        {
            IntPtr h;
            Check("IOCP_OpenTcpConnAsync",
                  Win32 ? Win32Imports.IOCP_OpenTcpConnAsync(address, port, dwSockParam, timeoutMs, out h)
                            : PosixImports.IOCP_OpenTcpConnAsync(address, port, dwSockParam, timeoutMs, out h));
            return h;
        }

        /// <summary>Adopts a connected socket (its handle or file descriptor).</summary>
        public static IntPtr BindTcpConn(UIntPtr socket, uint dwSockParam = 0)
        {
            IntPtr h;
            Check("IOCP_BindTcpConn",
                  Win32 ? Win32Imports.IOCP_BindTcpConn(socket, dwSockParam, out h)
                            : PosixImports.IOCP_BindTcpConn(socket, dwSockParam, out h));
            return h;
        }

        public static void CloseTcpConn(IntPtr h)
        {
            Check("IOCP_CloseTcpConn",
                  Win32 ? Win32Imports.IOCP_CloseTcpConn(h) : PosixImports.IOCP_CloseTcpConn(h));
        }

        public static int GetConnIOCount(IntPtr h)
        {
            int n;
            Check("IOCP_GetConnIOCount",
                  Win32 ? Win32Imports.IOCP_GetConnIOCount(h, out n)
                            : PosixImports.IOCP_GetConnIOCount(h, out n));
            return n;
        }

        // Bytes of the connection's sends posted and not yet sent.
        public static uint GetConnSendBytes(IntPtr h)
        {
            uint n;
            Check("IOCP_GetConnSendBytes",
                  Win32 ? Win32Imports.IOCP_GetConnSendBytes(h, out n)
                            : PosixImports.IOCP_GetConnSendBytes(h, out n));
            return n;
        }

        // No more data callbacks for the connection until ResumeTcpRecv (but for
        // one a worker had already begun); what arrives meanwhile waits.
        public static void PauseTcpRecv(IntPtr h)
        {
            Check("IOCP_PauseTcpRecv",
                  Win32 ? Win32Imports.IOCP_PauseTcpRecv(h) : PosixImports.IOCP_PauseTcpRecv(h));
        }

        // Delivers, in order, what arrived while the connection was paused.
        public static void ResumeTcpRecv(IntPtr h)
        {
            Check("IOCP_ResumeTcpRecv",
                  Win32 ? Win32Imports.IOCP_ResumeTcpRecv(h) : PosixImports.IOCP_ResumeTcpRecv(h));
        }

        /// <summary>How long connections of the kinds given (ConnAccepted, ConnOutgoing,
        /// ConnAdopted, or'ed) may receive nothing before the library closes them: 1000 ms
        /// or more, or IdleNever. Allowed while the service runs; every start begins with
        /// IdleTimeoutDefault again.</summary>
        public static void SetIdleTimeout(uint kinds, uint timeoutMs)
        {
            Check("IOCP_SetIdleTimeout",
                  Win32 ? Win32Imports.IOCP_SetIdleTimeout(kinds, timeoutMs)
                            : PosixImports.IOCP_SetIdleTimeout(kinds, timeoutMs));
        }

        /// <summary>The local address of a listener, connection or endpoint: the real
        /// port of one opened on port 0.</summary>
        public static IPEndPoint GetLocalAddr(IntPtr h)
        {
            SockAddrIn addr;
            Check("IOCP_GetLocalAddr",
                  Win32 ? Win32Imports.IOCP_GetLocalAddr(h, out addr)
                            : PosixImports.IOCP_GetLocalAddr(h, out addr));
            return addr.ToEndPoint();
        }

        // The service's counters.
        public static TalvornCounters GetNetCounters()
        {
            var c = new TalvornCounters();
            c.cbSize = (uint)Marshal.SizeOf(typeof(TalvornCounters));
            Check("IOCP_GetNetCounters",
                  Win32 ? Win32Imports.IOCP_GetNetCounters(ref c)
                            : PosixImports.IOCP_GetNetCounters(ref c));
            return c;
        }

        public static void AddConnReg(IntPtr h)
        {
            Check("IOCP_AddConnReg",
                  Win32 ? Win32Imports.IOCP_AddConnReg(h) : PosixImports.IOCP_AddConnReg(h));
        }

        public static void DelConnReg(IntPtr h)
        {
            Check("IOCP_DelConnReg",
                  Win32 ? Win32Imports.IOCP_DelConnReg(h) : PosixImports.IOCP_DelConnReg(h));
        }

        /// <summary>Sends one message in two parts (copied before the call returns).</summary>
        public static void SendTcpData(IntPtr h, byte[] first, byte[] second = null)
        {
            first = first ?? new byte[0];
            second = second ?? new byte[0];
            GCHandle pin1 = GCHandle.Alloc(first, GCHandleType.Pinned);
            GCHandle pin2 = GCHandle.Alloc(second, GCHandleType.Pinned);
            try
            {
                var b1 = new WSABUF { len = (uint)first.Length, buf = pin1.AddrOfPinnedObject() };
                var b2 = new WSABUF { len = (uint)second.Length, buf = pin2.AddrOfPinnedObject() };
                Check("IOCP_SendTcpData",
                      Win32 ? Win32Imports.IOCP_SendTcpData(h, ref b1, ref b2)
                                : PosixImports.IOCP_SendTcpData(h, ref b1, ref b2));
            }
            finally
            {
                pin1.Free();
                pin2.Free();
            }
        }

        public static IntPtr OpenUdpListen(string address, int port, uint dwSockParam = 0)
        {
            IntPtr h;
            Check("IOCP_OpenUdpListen",
                  Win32 ? Win32Imports.IOCP_OpenUdpListen(address, port, dwSockParam, out h)
                            : PosixImports.IOCP_OpenUdpListen(address, port, dwSockParam, out h));
            return h;
        }

        public static void CloseUdpListen(IntPtr h)
        {
            Check("IOCP_CloseUdpListen",
                  Win32 ? Win32Imports.IOCP_CloseUdpListen(h) : PosixImports.IOCP_CloseUdpListen(h));
        }

        /// <summary>Sends one datagram (at most IoSize bytes, copied).</summary>
        public static void SendUdpData(IntPtr h, IPEndPoint to, byte[] data)
        {
            SockAddrIn addr = SockAddrIn.From(to);
            Check("IOCP_SendUdpData",
                  Win32 ? Win32Imports.IOCP_SendUdpData(h, ref addr, data, (uint)data.Length)
                            : PosixImports.IOCP_SendUdpData(h, ref addr, data, (uint)data.Length));
        }

        /// <summary>Lends a send buffer of IoSize bytes.</summary>
        public static NetSendBuf GetNetSendBuf()
        {
            var buf = new NetSendBuf();
            Check("IOCP_GetNetSendBuf",
                  Win32 ? Win32Imports.IOCP_GetNetSendBuf(ref buf)
                            : PosixImports.IOCP_GetNetSendBuf(ref buf));
            return buf;
        }

        /// <summary>Sends from a lent buffer without a copy; after a BadHandle or
        /// NoService exception the buffer is still lent, otherwise it went back.</summary>
        public static void SendUdpDataEx(IntPtr h, IPEndPoint to, ref NetSendBuf buf, int length)
        {
            SockAddrIn addr = SockAddrIn.From(to);
            int status = Win32 ? Win32Imports.IOCP_SendUdpDataEx(h, ref addr, ref buf, (uint)length)
                                   : PosixImports.IOCP_SendUdpDataEx(h, ref addr, ref buf, (uint)length);
            if (status != 3 && status != 9)
            {
                buf.pBuf = IntPtr.Zero;
                buf.pNetIoBuf = IntPtr.Zero;
            }
            Check("IOCP_SendUdpDataEx", status);
        }

        public static void FreeNetSendBuf(ref NetSendBuf buf)
        {
            Check("IOCP_FreeNetSendBuf",
                  Win32 ? Win32Imports.IOCP_FreeNetSendBuf(ref buf)
                            : PosixImports.IOCP_FreeNetSendBuf(ref buf));
            buf.pBuf = IntPtr.Zero;
            buf.pNetIoBuf = IntPtr.Zero;
        }

        /// <summary>A copy of the bytes a RecvDataCallBack was given.</summary>
        public static byte[] Copy(IntPtr pData, uint length)
        {
            var data = new byte[length];
            Marshal.Copy(pData, data, 0, (int)length);
            return data;
        }

        // The system's AF_INET6, with which a plain callback's record of an
        // IPv6 peer begins: 23 on Windows, 10 on Linux.
        static readonly ushort s_afInet6 =
            (ushort)(Environment.OSVersion.Platform == PlatformID.Win32NT ? 23 : 10);

        /// <summary>The address a plain callback (TcpConnCallback, RecvDataCallBack) was
        /// given, as an IPEndPoint: a sockaddr_in, or the sockaddr_in6 of an IPv6 peer.</summary>
        public static IPEndPoint EndPoint(IntPtr pSockAddr)
        {
            if ((ushort)Marshal.ReadInt16(pSockAddr) != s_afInet6)
                return Marshal.PtrToStructure<SockAddrIn>(pSockAddr).ToEndPoint();
            // sockaddr_in6: family, port (network order), flow info, 16 bytes, scope.
            var bytes = new byte[16];
            Marshal.Copy(pSockAddr + 8, bytes, 0, 16);
            var scope = (uint)Marshal.ReadInt32(pSockAddr, 24);
            int port = (ushort)IPAddress.NetworkToHostOrder(Marshal.ReadInt16(pSockAddr, 2));
            return new IPEndPoint(new IPAddress(bytes, scope), port);
        }

        /// <summary>The TalvornAddr a callback of either family (TcpConnCallback6,
        /// RecvDataCallBack6) was given, as an IPEndPoint; null for none (a record of
        /// no family: the data of a connection of OpenTcpConn or OpenTcpConn6).</summary>
        public static IPEndPoint EndPoint6(IntPtr pAddr)
        {
            if (pAddr == IntPtr.Zero) return null;
            return Marshal.PtrToStructure<TalvornAddr>(pAddr).ToEndPoint();
        }

        /// <summary>Registers the callback for accepted connections of either family,
        /// raised in place of TcpConnCallback while it is registered; null unregisters.
        /// Net.EndPoint6 reads its addresses; an IPv4 peer of a dual-stack listener
        /// comes as the IPv4 address it is.</summary>
        public static void SetTcpConnCallback6(TcpConnCallback6 callback, uint dwUser = 0)
        {
            if (callback != null)
            {
                TcpConnCallback6 user = callback;
                callback = (IntPtr pLocal, IntPtr pRemote, IntPtr h, uint listenParam,
                            ref uint sockParam, uint u) =>
                {
                    try { user(pLocal, pRemote, h, listenParam, ref sockParam, u); }
                    catch (Exception e) { Report(e); }
                };
            }
            Keep(callback);
            Check("IOCP_SetTcpConnCallback6",
                  Win32 ? Win32Imports.IOCP_SetTcpConnCallback6(dwUser, callback)
                            : PosixImports.IOCP_SetTcpConnCallback6(dwUser, callback));
        }

        /// <summary>Registers the data callback for handles of either family, raised in
        /// place of RecvDataCallBack while it is registered; null unregisters.</summary>
        public static void SetRecvDataCallBack6(RecvDataCallBack6 callback, uint dwUser = 0)
        {
            if (callback != null)
            {
                RecvDataCallBack6 user = callback;
                callback = (type, pData, len, pPeer, h, param, u) =>
                {
                    try { user(type, pData, len, pPeer, h, param, u); }
                    catch (Exception e) { Report(e); }
                };
            }
            Keep(callback);
            Check("IOCP_SetRecvDataCallBack6",
                  Win32 ? Win32Imports.IOCP_SetRecvDataCallBack6(dwUser, callback)
                            : PosixImports.IOCP_SetRecvDataCallBack6(dwUser, callback));
        }

        /// <summary>A TCP listener on an IPv4 or IPv6 address ("::1"); "::" or null
        /// takes both families where the system allows it.</summary>
        public static IntPtr OpenTcpListen6(string address, int port, int acceptCount = 64,
                                            uint dwSockParam = 0)
        {
            IntPtr h;
            Check("IOCP_OpenTcpListen6",
                  Win32 ? Win32Imports.IOCP_OpenTcpListen6(address, port, acceptCount, dwSockParam, out h)
                            : PosixImports.IOCP_OpenTcpListen6(address, port, acceptCount, dwSockParam, out h));
            return h;
        }

        /// <summary>OpenTcpConn to an IPv4 or IPv6 address: blocks; never from a callback.</summary>
        public static IntPtr OpenTcpConn6(string address, int port, uint dwSockParam = 0)
        {
            IntPtr h;
            Check("IOCP_OpenTcpConn6",
                  Win32 ? Win32Imports.IOCP_OpenTcpConn6(address, port, dwSockParam, out h)
                            : PosixImports.IOCP_OpenTcpConn6(address, port, dwSockParam, out h));
            return h;
        }

        /// <summary>OpenTcpConnAsync to an IPv4 or IPv6 address.</summary>
        public static IntPtr OpenTcpConnAsync6(string address, int port, uint dwSockParam = 0,
                                               uint timeoutMs = 0)
        {
            IntPtr h;
            Check("IOCP_OpenTcpConnAsync6",
                  Win32 ? Win32Imports.IOCP_OpenTcpConnAsync6(address, port, dwSockParam, timeoutMs, out h)
                            : PosixImports.IOCP_OpenTcpConnAsync6(address, port, dwSockParam, timeoutMs, out h));
            return h;
        }

        /// <summary>A UDP endpoint on an IPv4 or IPv6 address; "::" or null takes both
        /// families where the system allows it.</summary>
        public static IntPtr OpenUdpListen6(string address, int port, uint dwSockParam = 0)
        {
            IntPtr h;
            Check("IOCP_OpenUdpListen6",
                  Win32 ? Win32Imports.IOCP_OpenUdpListen6(address, port, dwSockParam, out h)
                            : PosixImports.IOCP_OpenUdpListen6(address, port, dwSockParam, out h));
            return h;
        }

        /// <summary>Sends one datagram (at most IoSize bytes, copied) to an end point of
        /// either family; an IPv6 one needs an IPv6 endpoint (else status 10047).</summary>
        public static void SendUdpData6(IntPtr h, IPEndPoint to, byte[] data)
        {
            TalvornAddr addr = TalvornAddr.From(to);
            Check("IOCP_SendUdpData6",
                  Win32 ? Win32Imports.IOCP_SendUdpData6(h, ref addr, data, (uint)data.Length)
                            : PosixImports.IOCP_SendUdpData6(h, ref addr, data, (uint)data.Length));
        }

        /// <summary>SendUdpDataEx to an end point of either family.</summary>
        public static void SendUdpDataEx6(IntPtr h, IPEndPoint to, ref NetSendBuf buf, int length)
        {
            TalvornAddr addr = TalvornAddr.From(to);
            int status = Win32 ? Win32Imports.IOCP_SendUdpDataEx6(h, ref addr, ref buf, (uint)length)
                                   : PosixImports.IOCP_SendUdpDataEx6(h, ref addr, ref buf, (uint)length);
            if (status != 3 && status != 9)
            {
                buf.pBuf = IntPtr.Zero;
                buf.pNetIoBuf = IntPtr.Zero;
            }
            Check("IOCP_SendUdpDataEx6", status);
        }

        /// <summary>The local address of a handle of either family.</summary>
        public static IPEndPoint GetLocalAddr6(IntPtr h)
        {
            TalvornAddr addr;
            Check("IOCP_GetLocalAddr6",
                  Win32 ? Win32Imports.IOCP_GetLocalAddr6(h, out addr)
                            : PosixImports.IOCP_GetLocalAddr6(h, out addr));
            return addr.ToEndPoint();
        }

        /// <summary>The address of a TCP connection's peer, of either family.</summary>
        public static IPEndPoint GetPeerAddr6(IntPtr h)
        {
            TalvornAddr addr;
            Check("IOCP_GetPeerAddr6",
                  Win32 ? Win32Imports.IOCP_GetPeerAddr6(h, out addr)
                            : PosixImports.IOCP_GetPeerAddr6(h, out addr));
            return addr.ToEndPoint();
        }

        /// <summary>The record of an address written as text, IPv4 ("127.0.0.1") or IPv6
        /// ("::1", "fe80::1%2": a numeric scope on a link-local address only), with a port
        /// from 0 to 65535. Names are not looked up. Needs no service. Throws
        /// TalvornException with status 2 when the text is not an address.</summary>
        public static TalvornAddr ParseAddr(string text, int port = 0)
        {
            TalvornAddr addr;
            Check("IOCP_ParseAddr",
                  Win32 ? Win32Imports.IOCP_ParseAddr(text, port, out addr)
                            : PosixImports.IOCP_ParseAddr(text, port, out addr));
            return addr;
        }

        /// <summary>An IPEndPoint of an address written as text and a port (ParseAddr).</summary>
        public static IPEndPoint ParseEndPoint(string text, int port)
        {
            return ParseAddr(text, port).ToEndPoint();
        }

        /// <summary>The text of an address, "::1", or with its port "[::1]:7000" and
        /// "127.0.0.1:7000", as the library writes it (the short form of RFC 5952).</summary>
        public static string FormatAddr(TalvornAddr addr, bool withPort = false)
        {
            if (addr.abyAddr == null) addr.abyAddr = new byte[16];
            var text = new byte[AddrTextSize];
            uint needed;
            int status = Win32 ? Win32Imports.IOCP_FormatAddr(ref addr, withPort ? 1 : 0, text,
                                                              (uint)text.Length, out needed)
                               : PosixImports.IOCP_FormatAddr(ref addr, withPort ? 1 : 0, text,
                                                              (uint)text.Length, out needed);
            if (status == (int)Status.BufferTooSmall && needed > text.Length)
            {
                text = new byte[needed];
                status = Win32 ? Win32Imports.IOCP_FormatAddr(ref addr, withPort ? 1 : 0, text,
                                                              (uint)text.Length, out needed)
                               : PosixImports.IOCP_FormatAddr(ref addr, withPort ? 1 : 0, text,
                                                              (uint)text.Length, out needed);
            }
            Check("IOCP_FormatAddr", status);
            int length = Array.IndexOf(text, (byte)0);
            return System.Text.Encoding.ASCII.GetString(text, 0, length < 0 ? text.Length : length);
        }

        /// <summary>FormatAddr of an IPEndPoint, with its port by default.</summary>
        public static string FormatAddr(IPEndPoint endPoint, bool withPort = true)
        {
            return FormatAddr(TalvornAddr.From(endPoint), withPort);
        }
    }
}
