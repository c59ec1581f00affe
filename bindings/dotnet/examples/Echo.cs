// SPDX-License-Identifier: MIT
//
// A TCP and UDP echo host on TALVORN in C#: every byte that arrives goes back
// to its sender. Serves until its standard input ends (Enter, Ctrl-D).
//
//   mcs -out:Echo.exe -r:Talvorn.Net.dll Echo.cs
//   LD_LIBRARY_PATH=build/posix mono Echo.exe [port [address]]
//
// The address is IPv4 or IPv6 (default 127.0.0.1; "::1", or "::" for both
// families): it serves through the opens and callbacks of either family.
using System;
using Talvorn;

static class Echo
{
    // On a worker thread; the library copies what is sent.
    static void OnData(uint type, IntPtr pData, uint len, IntPtr pPeer, IntPtr h, uint param,
                       uint user)
    {
        byte[] data = Net.Copy(pData, len);
        if ((type & 0xFF) == Net.SockTypeTcp)
            Net.SendTcpData(h, data);
        else
            Net.SendUdpData6(h, Net.EndPoint6(pPeer), data);
    }

    static int Main(string[] args)
    {
        int port = args.Length > 0 ? int.Parse(args[0]) : 7000;
        string address = args.Length > 1 ? args[1] : "127.0.0.1";
        Net.Initialize();
        Net.StartNetService();
        Net.SetRecvDataCallBack6(OnData);
        IntPtr listener = Net.OpenTcpListen6(address, port);
        IntPtr endpoint = Net.OpenUdpListen6(address, port);
        Console.WriteLine("echo: TALVORN {0} serving TCP and UDP on {1}", Net.GetVersion(),
                          Net.FormatAddr(Net.ParseAddr(address, port), true));
        Console.In.ReadToEnd();
        Net.CloseUdpListen(endpoint);
        Net.CloseTcpListen(listener);
        Net.StopNetService();
        Net.UnInitialize();
        return 0;
    }
}
