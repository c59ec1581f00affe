// SPDX-License-Identifier: MIT
//
// A TCP and UDP echo host on TALVORN in C#: every byte that arrives goes back
// to its sender. Serves until its standard input ends (Enter, Ctrl-D).
//
//   mcs -out:Echo.exe -r:Talvorn.Net.dll Echo.cs
//   LD_LIBRARY_PATH=build/posix mono Echo.exe [port]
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
            Net.SendUdpData(h, Net.EndPoint(pPeer), data);
    }

    static int Main(string[] args)
    {
        int port = args.Length > 0 ? int.Parse(args[0]) : 7000;
        Net.Initialize();
        Net.StartNetService();
        Net.SetRecvDataCallBack(OnData);
        IntPtr listener = Net.OpenTcpListen("127.0.0.1", port);
        IntPtr endpoint = Net.OpenUdpListen("127.0.0.1", port);
        Console.WriteLine("echo: TALVORN {0} serving TCP and UDP on 127.0.0.1:{1}",
                          Net.GetVersion(), port);
        Console.In.ReadToEnd();
        Net.CloseUdpListen(endpoint);
        Net.CloseTcpListen(listener);
        Net.StopNetService();
        Net.UnInitialize();
        return 0;
    }
}
