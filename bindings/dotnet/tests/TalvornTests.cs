// SPDX-License-Identifier: MIT
//
// The C# binding against the built library: the version, the status codes
// as exceptions, a TCP echo round trip and a UDP one with delegates that only
// the binding keeps alive, the same over IPv6. Everything on 127.0.0.1 and
// ::1, every wait bounded.
// Exit status: 0 when every case passed.
using System;
using System.Collections.Generic;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading;
using Talvorn;

static class TalvornTests
{
    const int WaitMs = 10000;
    static int s_failures;

    static void Expect(bool condition, string what)
    {
        if (!condition) throw new Exception("expected: " + what);
    }

    static void ExpectStatus(int code, Action call, string what)
    {
        try
        {
            call();
        }
        catch (TalvornException e)
        {
            Expect(e.Code == code, what + ": status " + code + ", got " + e.Code);
            return;
        }
        throw new Exception("expected: " + what + ": status " + code + ", got no exception");
    }

    static void Run(string name, Action test)
    {
        try
        {
            test();
            Console.WriteLine("[ OK ] " + name);
        }
        catch (Exception e)
        {
            ++s_failures;
            Console.WriteLine("[FAIL] " + name + ": " + e);
        }
    }

    static int FreePort()
    {
        var l = new TcpListener(IPAddress.Loopback, 0);
        l.Start();
        int port = ((IPEndPoint)l.LocalEndpoint).Port;
        l.Stop();
        return port;
    }

    static byte[] ReadExactly(Stream s, int n)
    {
        var data = new byte[n];
        int got = 0;
        while (got < n)
        {
            int r = s.Read(data, got, n - got);
            if (r <= 0) break;
            got += r;
        }
        Expect(got == n, n + " bytes read, got " + got);
        return data;
    }

    static void Version(string header)
    {
        Match m = Regex.Match(File.ReadAllText(header),
                              "#define TALVORN_VERSION_STRING \"([0-9.]+)\"");
        Expect(m.Success, "a version string in " + header);
        Expect(Net.GetVersion().ToString() == m.Groups[1].Value,
               "GetVersion " + Net.GetVersion() + " is the header's " + m.Groups[1].Value);
    }

    // The entry points the binding declares for TALVORN.dll: "_" name "@" 4
    // bytes per argument, and the same set the module definition exports.
    static void DecoratedNames(string definition)
    {
        var exported = new SortedSet<string>();
        foreach (Match m in Regex.Matches(File.ReadAllText(definition), @"==\s*(_IOCP_\w+@\d+)"))
            exported.Add(m.Groups[1].Value);
        var declared = new SortedSet<string>();
        foreach (MethodInfo method in typeof(Win32Imports).GetMethods(BindingFlags.Public |
                                                                       BindingFlags.Static))
        {
            var import = (DllImportAttribute)Attribute.GetCustomAttribute(
                method, typeof(DllImportAttribute));
            Expect(import != null, method.Name + " is a P/Invoke declaration");
            Expect(import.CallingConvention == CallingConvention.StdCall,
                   method.Name + " is standard-call");
            string wanted = "_" + method.Name + "@" + 4 * method.GetParameters().Length;
            Expect(import.EntryPoint == wanted, method.Name + " binds " + wanted + ", not " +
                                                    import.EntryPoint);
            declared.Add(import.EntryPoint);
        }
        Expect(declared.SetEquals(exported),
               "the declared entry points (" + string.Join(" ", declared) +
                   ") are the exports of " + definition);
    }

    // Only a 64-bit process on Windows is refused, with the cause named: the
    // binding cannot run one here, so the decision is checked as a function.
    static void ProcessBitness()
    {
        string refused = Net.ProcessMismatch(PlatformID.Win32NT, 8);
        Expect(refused != null && refused.Contains("32-bit") && refused.Contains("64-bit"),
               "a 64-bit Windows process is refused, naming both sizes: " + refused);
        Expect(Net.ProcessMismatch(PlatformID.Win32NT, 4) == null, "a 32-bit Windows process runs");
        Expect(Net.ProcessMismatch(PlatformID.Unix, 8) == null, "a 64-bit Linux process runs");
        Expect(Net.ProcessMismatch(Environment.OSVersion.Platform, IntPtr.Size) == null,
               "this process runs");
    }

    // The project a .NET host references builds the same source as mcs does
    // here (dotnet cannot run here to build it).
    static void ProjectFile(string project)
    {
        var doc = new System.Xml.XmlDocument();
        doc.Load(project);
        Expect(doc.DocumentElement.GetAttribute("Sdk") == "Microsoft.NET.Sdk",
               project + " is an SDK project");
        var compiled = new SortedSet<string>();
        foreach (System.Xml.XmlElement item in doc.GetElementsByTagName("Compile"))
            compiled.Add(item.GetAttribute("Include"));
        Expect(string.Join(" ", compiled) == "Talvorn.cs", project + " compiles Talvorn.cs only, not " +
                                                             string.Join(" ", compiled));
        Expect(File.Exists(Path.Combine(Path.GetDirectoryName(project), "Talvorn.cs")),
               "Talvorn.cs beside " + project);
        var defaults = doc.GetElementsByTagName("EnableDefaultCompileItems");
        Expect(defaults.Count == 1 && defaults[0].InnerText == "false",
               project + " does not take in the tests and examples below it");
    }

    static void StatusCodes()
    {
        Net.Initialize();
        ExpectStatus(9, () => Net.SetRecvDataCallBack(null), "a setter without a service");
        ExpectStatus(2, () => Net.OpenTcpListen("127.0.0.1", 0), "an open without a service");
        ExpectStatus(9, () => Net.GetNetCounters(), "counters without a service");
        Net.StartNetService(16, 64);
        try
        {
            IntPtr listener = Net.OpenTcpListen("127.0.0.1", 0);
            IntPtr endpoint = Net.OpenUdpListen("127.0.0.1", 0);
            Expect(Marshal.SizeOf(typeof(TalvornCounters)) == 120, "the counters record is 120 bytes");
            TalvornCounters counters = Net.GetNetCounters();
            Expect(counters.qwTcpAccepted == 0 && counters.dwTcpConnsOpen == 0,
                   "a fresh service has counted no connection");
            Expect(counters.dwSockCtxtInUse == 2 && counters.dwSockCtxtInUse + counters.dwSockCtxtFree == 16,
                   "the listener and the endpoint use two of the 16 contexts, not " +
                       counters.dwSockCtxtInUse + " of " + (counters.dwSockCtxtInUse + counters.dwSockCtxtFree));
            IPEndPoint listening = Net.GetLocalAddr(listener);
            Expect(listening.Address.Equals(IPAddress.Loopback) && listening.Port != 0,
                   "the listener's address with the port the system chose: " + listening);
            using (var client = new TcpClient())
                client.Connect(listening);  // reached there
            Expect(Net.GetLocalAddr(endpoint).Port != 0, "the endpoint's port");
            ExpectStatus(3, () => Net.GetLocalAddr(IntPtr.Zero), "the address of a null handle");
            Net.SetIdleTimeout(Net.ConnOutgoing | Net.ConnAdopted, Net.IdleNever);
            Net.SetIdleTimeout(Net.ConnAll, Net.IdleTimeoutDefault);
            ExpectStatus(3, () => Net.SetIdleTimeout(Net.ConnAccepted, 999), "an idle time below 1000 ms");
            ExpectStatus(3, () => Net.SetIdleTimeout(0x8, 5000), "an idle time for no kind");
            ExpectStatus(8, () => Net.StartNetService(), "a second start");
            ExpectStatus(3, () => Net.CloseTcpConn(IntPtr.Zero), "closing a null connection");
            ExpectStatus(3, () => Net.CloseTcpConn(endpoint), "closing an endpoint as a connection");
            ExpectStatus(3, () => Net.PauseTcpRecv(listener), "pausing a listener");
            ExpectStatus(3, () => Net.ResumeTcpRecv(endpoint), "resuming an endpoint");
            ExpectStatus(1, () => Net.AddConnReg(IntPtr.Zero), "a reference on a null handle");
            ExpectStatus(2, () => Net.OpenTcpListen("999.1.2.3", 0), "a malformed address");
            ExpectStatus(2, () => Net.OpenTcpConn("127.0.0.1", FreePort()), "a refused connect");
            ExpectStatus(10040,
                         () => Net.SendUdpData(endpoint, new IPEndPoint(IPAddress.Loopback, 9),
                                               new byte[Net.IoSize + 1]),
                         "a datagram of 1473 bytes");
            Net.CloseUdpListen(endpoint);
            Net.CloseTcpListen(listener);
            ExpectStatus(3, () => Net.CloseUdpListen(endpoint), "closing an endpoint twice");
        }
        finally
        {
            Net.StopNetService();
            Net.UnInitialize();
        }
    }

    static TalvornException Thrown(Action call, string what)
    {
        try
        {
            call();
        }
        catch (TalvornException e)
        {
            return e;
        }
        throw new Exception("expected: " + what + " throws TalvornException");
    }

    // What status 2 lumps together, the exception tells apart: the Windows
    // Sockets error and the library's texts, read on the thread of the call.
    static void NetErrors()
    {
        Net.Initialize();
        Net.StartNetService(16, 64);
        var busy = new TcpListener(IPAddress.Loopback, 0);
        busy.Start();
        try
        {
            int busyPort = ((IPEndPoint)busy.LocalEndpoint).Port;
            var cases = new[] {
                Tuple.Create<Action, int, int, string>(() => Net.OpenTcpListen("127.0.0.1", busyPort),
                                                       2, 10048, "WSAEADDRINUSE: "),
                Tuple.Create<Action, int, int, string>(() => Net.OpenTcpConn("127.0.0.1", FreePort()),
                                                       2, 10061, "WSAECONNREFUSED: "),
                Tuple.Create<Action, int, int, string>(() => Net.OpenTcpListen("127.0.0.1", 0, 0),
                                                       2, 10022, "WSAEINVAL: "),
                Tuple.Create<Action, int, int, string>(() => Net.CloseTcpConn(IntPtr.Zero), 3, 10038,
                                                       "WSAENOTSOCK: "),
            };
            foreach (var c in cases)
            {
                TalvornException e = Thrown(c.Item1, c.Item4);
                Expect(e.Code == c.Item2 && e.NetError == c.Item3,
                       c.Item4 + "status " + c.Item2 + " and error " + c.Item3 + ", got " + e.Code +
                           " and " + e.NetError);
                Expect(e.StatusText == Net.GetStatusText(c.Item2), "the status's text: " + e.StatusText);
                Expect(e.NetErrorText != null && e.NetErrorText.StartsWith(c.Item4),
                       "the error's text: " + e.NetErrorText);
                Expect(e.Message.Contains(e.StatusText) && e.Message.Contains(e.NetErrorText),
                       "both texts in the message: " + e.Message);
                Expect(Net.GetLastNetError() == c.Item3, "GetLastNetError after " + c.Item4);
            }
            Net.GetVersion();  // a call that succeeds leaves the error
            Expect(Net.GetLastNetError() == 10038, "the error kept by a success");
            Expect(Net.GetNetErrorText(12345) == "Windows error 12345", "an unknown error's text");
            Expect(new TalvornException("f", 2).NetError == 0, "built by hand: no error");
        }
        finally
        {
            busy.Stop();
            Net.StopNetService();
            Net.UnInitialize();
        }
    }

    // The log goes to the folder named, made absolute by the binding.
    static void LogFolder()
    {
        string folder = Path.Combine(Path.GetTempPath(), "talvorn-cs-log-" + Environment.TickCount);
        try
        {
            Net.SetLogDir(folder);
            Net.Initialize();
            Net.StartNetService(16, 64);  // its workers log their start
            Net.StopNetService();
            Net.UnInitialize();
            string text = "";
            foreach (string file in Directory.GetFiles(Path.Combine(folder, "Log")))
            {
                using (var stream = new FileStream(file, FileMode.Open, FileAccess.Read,
                                                   FileShare.ReadWrite))
                using (var reader = new StreamReader(stream))
                    text += reader.ReadToEnd();
            }
            Expect(text.Contains("NetIoThreadProcess"), "the workers' lines in " + folder);
            TalvornException e = Thrown(() => Net.SetLogDir(new string('x', Net.LogDirMax + 1)),
                                        "a folder too long");
            Expect(e.Code == 3 && e.NetError == 10063, "too long: 3 and WSAENAMETOOLONG, got " +
                                                           e.Code + " and " + e.NetError);
        }
        finally
        {
            Net.SetLogDir(null);
            try { Directory.Delete(folder, true); } catch (IOException) { }
        }
    }

    // Registered from here, so that only the binding holds the delegates.
    static void RegisterEcho(object sync, List<uint> lost)
    {
        Net.SetRecvDataCallBack((type, pData, len, pPeer, h, param, user) =>
        {
            byte[] data = Net.Copy(pData, len);
            // Thrown on a worker thread: the binding must keep it from the library.
            if (data.Length == 4 && data[0] == (byte)'b' && data[3] == (byte)'m')
                throw new InvalidOperationException("boom");
            if ((type & 0xFF) == Net.SockTypeTcp)
            {
                // Two parts, one message.
                var head = new byte[1];
                var rest = new byte[data.Length - 1];
                head[0] = data[0];
                Array.Copy(data, 1, rest, 0, rest.Length);
                Net.SendTcpData(h, head, rest);
            }
            else
            {
                Net.SendUdpData(h, Net.EndPoint(pPeer), data);
            }
        });
        Net.SetTcpConnCallback((IntPtr pLocal, IntPtr pRemote, IntPtr h, uint listenParam,
                                ref uint sockParam, uint user) => { sockParam = listenParam + 1; });
        Net.SetTcpDisCntCallback((h, param, user) =>
        {
            lock (sync)
            {
                lost.Add(param);
                Monitor.PulseAll(sync);
            }
        }, 42);
    }

    static void EchoRoundTrips()
    {
        var sync = new object();
        var lost = new List<uint>();
        Net.Initialize();
        Net.StartNetService(16, 64);
        try
        {
            RegisterEcho(sync, lost);
            for (int i = 0; i < 3; ++i)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
            int port = FreePort();
            IntPtr listener = Net.OpenTcpListen("127.0.0.1", port, 4, 0x700);
            IntPtr endpoint = Net.OpenUdpListen("127.0.0.1", port);

            var message = new byte[4000]; // three pieces each way
            for (int i = 0; i < message.Length; ++i) message[i] = (byte)(i * 7);
            using (var client = new TcpClient())
            {
                client.Connect(IPAddress.Loopback, port);
                NetworkStream stream = client.GetStream();
                stream.ReadTimeout = WaitMs;
                stream.Write(message, 0, message.Length);
                byte[] back = ReadExactly(stream, message.Length);
                for (int i = 0; i < message.Length; ++i)
                    Expect(back[i] == message[i], "echoed byte " + i);
            }
            lock (sync)
            {
                DateTime end = DateTime.UtcNow.AddMilliseconds(WaitMs);
                while (lost.Count == 0 && DateTime.UtcNow < end) Monitor.Wait(sync, 100);
                Expect(lost.Count == 1, "one disconnect, got " + lost.Count);
                Expect(lost[0] == 0x701, "the connection's value set by the accept callback");
            }

            using (var udp = new UdpClient(new IPEndPoint(IPAddress.Loopback, 0)))
            {
                udp.Client.ReceiveTimeout = WaitMs;
                byte[] boom = { (byte)'b', (byte)'o', (byte)'o', (byte)'m' };
                udp.Send(boom, boom.Length, new IPEndPoint(IPAddress.Loopback, port));
                for (int i = 0; i < 10; ++i)
                {
                    GC.Collect();
                    byte[] datagram = BitConverter.GetBytes(i * 1000003);
                    udp.Send(datagram, datagram.Length, new IPEndPoint(IPAddress.Loopback, port));
                    var from = new IPEndPoint(IPAddress.Any, 0);
                    byte[] reply = udp.Receive(ref from);
                    Expect(BitConverter.ToInt32(reply, 0) == i * 1000003, "datagram " + i);
                    Expect(from.Port == port, "the reply from the endpoint's port");
                }
            }

            NetSendBuf buf = Net.GetNetSendBuf();
            Expect(buf.wBufSize == Net.IoSize, "a lent buffer of 1472 bytes");
            Net.FreeNetSendBuf(ref buf);
            Expect(buf.pNetIoBuf == IntPtr.Zero, "the descriptor emptied by the return");

            Net.CloseUdpListen(endpoint);
            Net.CloseTcpListen(listener);
        }
        finally
        {
            Net.StopNetService();
            Net.UnInitialize();
        }
    }

    // A paused connection delivers nothing until it is resumed; then all of
    // it, in order.
    static void PauseAndResume()
    {
        Net.Initialize();
        Net.StartNetService(16, 64);
        try
        {
            var sync = new object();
            IntPtr accepted = IntPtr.Zero;
            var received = new MemoryStream();
            Net.SetTcpConnCallback((IntPtr pLocal, IntPtr pRemote, IntPtr h, uint listenParam,
                                    ref uint sockParam, uint user) =>
            {
                lock (sync)
                {
                    accepted = h;
                    Monitor.PulseAll(sync);
                }
            });
            Net.SetRecvDataCallBack((type, pData, len, pPeer, h, param, user) =>
            {
                byte[] data = Net.Copy(pData, len);
                lock (sync)
                {
                    received.Write(data, 0, data.Length);
                    Monitor.PulseAll(sync);
                }
            });
            int port = FreePort();
            IntPtr listener = Net.OpenTcpListen("127.0.0.1", port);
            var message = new byte[16384];
            for (int i = 0; i < message.Length; ++i) message[i] = (byte)(i * 13);
            using (var client = new TcpClient())
            {
                client.Connect(IPAddress.Loopback, port);
                lock (sync)
                {
                    DateTime until = DateTime.UtcNow.AddMilliseconds(WaitMs);
                    while (accepted == IntPtr.Zero && DateTime.UtcNow < until) Monitor.Wait(sync, 100);
                    Expect(accepted != IntPtr.Zero, "the connection was accepted");
                }
                Net.PauseTcpRecv(accepted);
                client.GetStream().Write(message, 0, message.Length);
                lock (sync)
                {
                    Monitor.Wait(sync, 300);
                    Expect(received.Length == 0, "nothing delivered while paused, got " + received.Length);
                }
                Net.ResumeTcpRecv(accepted);
                lock (sync)
                {
                    DateTime until = DateTime.UtcNow.AddMilliseconds(WaitMs);
                    while (received.Length < message.Length && DateTime.UtcNow < until)
                        Monitor.Wait(sync, 100);
                    byte[] got = received.ToArray();
                    Expect(got.Length == message.Length, "all of it after the resume, got " + got.Length);
                    for (int i = 0; i < got.Length && i < message.Length; ++i)
                        Expect(got[i] == message[i], "byte " + i + " in order");
                }
            }
            Net.CloseTcpListen(listener);
        }
        finally
        {
            Net.StopNetService();
            Net.UnInitialize();
        }
    }

    // A connect that does not block: one result each, 0 for a listening port
    // and WSAECONNREFUSED (10061) for a closed one.
    static void ConnectAsync()
    {
        Net.Initialize();
        Net.StartNetService(16, 64);
        try
        {
            var sync = new object();
            var results = new Dictionary<uint, uint>();
            Net.SetTcpConnectResultCallback((h, param, error, u) =>
            {
                lock (sync)
                {
                    results[param] = error;
                    Monitor.PulseAll(sync);
                }
            }, 21);
            var server = new TcpListener(IPAddress.Loopback, 0);
            server.Start();
            try
            {
                int port = ((IPEndPoint)server.LocalEndpoint).Port;
                IntPtr conn = Net.OpenTcpConnAsync("127.0.0.1", port, 31, 5000);
                Net.OpenTcpConnAsync("127.0.0.1", FreePort(), 32);
                lock (sync)
                {
                    var until = DateTime.UtcNow.AddSeconds(10);
                    while (results.Count < 2 && DateTime.UtcNow < until)
                        Monitor.Wait(sync, 100);
                    Expect(results.Count == 2, "a result for each connect");
                    Expect(results.ContainsKey(31) && results[31] == 0, "connected");
                    Expect(results.ContainsKey(32) && results[32] == 10061, "refused");
                }
                using (TcpClient peer = server.AcceptTcpClient())
                    Net.CloseTcpConn(conn);
            }
            finally
            {
                server.Stop();
            }
        }
        finally
        {
            Net.StopNetService();
            Net.UnInitialize();
        }
    }

    // The address record is the header's, and text goes to it and back as the
    // library reads and writes it; what is not an address is refused.
    static void Addresses(string header)
    {
        Match m = Regex.Match(File.ReadAllText(header), "#define TALVORN_ADDR_TEXT_SIZE ([0-9]+)");
        Expect(m.Success && int.Parse(m.Groups[1].Value) == Net.AddrTextSize,
               "AddrTextSize is the header's " + m.Groups[1].Value);
        Expect(Marshal.SizeOf(typeof(TalvornAddr)) == 24, "the address record is 24 bytes");
        Expect((int)Marshal.OffsetOf(typeof(TalvornAddr), "dwScopeId") == 4 &&
                   (int)Marshal.OffsetOf(typeof(TalvornAddr), "abyAddr") == 8,
               "the scope at 4, the address at 8");
        var good = new[] {
            Tuple.Create("::1", 7000, Net.FamilyIpv6, "[::1]:7000"),
            Tuple.Create("127.0.0.1", 80, Net.FamilyIpv4, "127.0.0.1:80"),
            Tuple.Create("2001:db8:0:0:1:0:0:1", 1, Net.FamilyIpv6, "[2001:db8::1:0:0:1]:1"),
            Tuple.Create("fe80::1%2", 65535, Net.FamilyIpv6, "[fe80::1%2]:65535"),
        };
        foreach (var g in good)
        {
            TalvornAddr addr = Net.ParseAddr(g.Item1, g.Item2);
            Expect(addr.wFamily == g.Item3 && addr.wPort == g.Item2, g.Item1 + ": family and port");
            Expect(addr.ToString() == g.Item4, g.Item1 + " formats as " + g.Item4 + ", not " + addr);
            IPEndPoint ep = addr.ToEndPoint();
            Expect(ep.Port == g.Item2 && ep.Address.Equals(IPAddress.Parse(g.Item1)),
                   g.Item1 + " as an IPEndPoint: " + ep);
            Expect(Net.FormatAddr(ep) == g.Item4, g.Item1 + " back from its IPEndPoint");
        }
        Expect(Net.FormatAddr(Net.ParseAddr("::1"), false) == "::1", "without the port");
        foreach (string bad in new[] { "::1::2", "1.2.3", "256.1.1.1", "::g", "", "localhost",
                                       "::1%2", "fe80::1%eth0", "[::1]" })
            ExpectStatus(2, () => Net.ParseAddr(bad, 0), "\"" + bad + "\" refused");
        ExpectStatus(2, () => Net.ParseAddr("::1", 65536), "a port out of range");
        ExpectStatus(3, () => Net.FormatAddr(TalvornAddr.Empty()), "a record of no family");

        // The export itself with a buffer too small: 11, the size needed, nothing written.
        TalvornAddr six = Net.ParseAddr("::1", 7000);
        uint needed;
        var small = new byte[10];
        for (int i = 0; i < small.Length; ++i) small[i] = (byte)'x';
        int status = Net.Decorated
                         ? Win32Imports.IOCP_FormatAddr(ref six, 1, small, (uint)small.Length, out needed)
                         : PosixImports.IOCP_FormatAddr(ref six, 1, small, (uint)small.Length, out needed);
        Expect(status == 11 && needed == 11 && small[0] == 0,
               "10 bytes for \"[::1]:7000\": 11 and 11 needed, got " + status + " and " + needed);
        status = Net.Decorated ? Win32Imports.IOCP_FormatAddr(ref six, 1, null, 0, out needed)
                               : PosixImports.IOCP_FormatAddr(ref six, 1, null, 0, out needed);
        Expect(status == 11 && needed == 11, "the size asked with no buffer");
    }

    static void WaitFor(object sync, Func<bool> done, string what)
    {
        lock (sync)
        {
            DateTime until = DateTime.UtcNow.AddMilliseconds(WaitMs);
            while (!done() && DateTime.UtcNow < until) Monitor.Wait(sync, 100);
            Expect(done(), what);
        }
    }

    // TCP and UDP echo over ::1 through the callbacks of either family: the
    // peer the library reports is the client's own end point.
    // True, with the reason said, on a machine that cannot run the cases
    // over ::1 (no IPv6 loopback).
    static bool SkippedWithoutIpv6()
    {
        try
        {
            using (var s = new Socket(AddressFamily.InterNetworkV6, SocketType.Stream,
                                      ProtocolType.Tcp))
                s.Bind(new IPEndPoint(IPAddress.IPv6Loopback, 0));
            return false;
        }
        catch (SocketException e)
        {
            Console.WriteLine("[SKIP] no IPv6 loopback here: " + e.SocketErrorCode);
            return true;
        }
    }

    static void EchoOverIpv6()
    {
        if (SkippedWithoutIpv6()) return;
        Net.Initialize();
        Net.StartNetService(16, 64);
        try
        {
            var sync = new object();
            var peers = new List<IPEndPoint>();
            IPEndPoint local = null, remote = null;
            IntPtr accepted = IntPtr.Zero;
            Net.SetTcpConnCallback6((IntPtr pLocal, IntPtr pRemote, IntPtr h, uint listenParam,
                                     ref uint sockParam, uint user) =>
            {
                lock (sync)
                {
                    local = Net.EndPoint6(pLocal);
                    remote = Net.EndPoint6(pRemote);
                    accepted = h;
                    Monitor.PulseAll(sync);
                }
            });
            Net.SetRecvDataCallBack6((type, pData, len, pPeer, h, param, user) =>
            {
                byte[] data = Net.Copy(pData, len);
                IPEndPoint peer = Net.EndPoint6(pPeer);
                lock (sync) peers.Add(peer);
                if ((type & 0xFF) == Net.SockTypeTcp)
                    Net.SendTcpData(h, data);
                else
                    Net.SendUdpData6(h, peer, data);
            });
            IntPtr listener = Net.OpenTcpListen6("::1", 0);
            IPEndPoint where = Net.GetLocalAddr6(listener);
            Expect(where.Address.Equals(IPAddress.IPv6Loopback) && where.Port != 0,
                   "the listener on ::1: " + where);
            var message = new byte[3000];
            for (int i = 0; i < message.Length; ++i) message[i] = (byte)(i * 11);
            using (var client = new TcpClient(AddressFamily.InterNetworkV6))
            {
                client.Connect(where);
                var me = (IPEndPoint)client.Client.LocalEndPoint;
                NetworkStream stream = client.GetStream();
                stream.ReadTimeout = WaitMs;
                stream.Write(message, 0, message.Length);
                byte[] back = ReadExactly(stream, message.Length);
                for (int i = 0; i < message.Length; ++i)
                    Expect(back[i] == message[i], "echoed byte " + i);
                WaitFor(sync, () => accepted != IntPtr.Zero, "the connection was accepted");
                lock (sync)
                {
                    Expect(me.Equals(remote), "the accepted peer " + remote + " is the client " + me);
                    Expect(where.Equals(local), "the accepted local " + local + " is " + where);
                    Expect(peers.TrueForAll(p => me.Equals(p)), "every receive from the client");
                }
                Expect(me.Equals(Net.GetPeerAddr6(accepted)), "GetPeerAddr6 is the client");
            }
            ExpectStatus(3, () => Net.GetPeerAddr6(listener), "a listener has no peer");

            IntPtr endpoint = Net.OpenUdpListen6("::1", 0);
            IPEndPoint udpWhere = Net.GetLocalAddr6(endpoint);
            using (var udp = new UdpClient(new IPEndPoint(IPAddress.IPv6Loopback, 0)))
            {
                udp.Client.ReceiveTimeout = WaitMs;
                for (int i = 0; i < 5; ++i)
                {
                    byte[] datagram = BitConverter.GetBytes(i * 7919);
                    udp.Send(datagram, datagram.Length, udpWhere);
                    var from = new IPEndPoint(IPAddress.IPv6Any, 0);
                    byte[] reply = udp.Receive(ref from);
                    Expect(BitConverter.ToInt32(reply, 0) == i * 7919, "datagram " + i);
                    Expect(from.Equals(udpWhere), "the reply from the endpoint: " + from);
                }
                NetSendBuf buf = Net.GetNetSendBuf();
                Marshal.WriteByte(buf.pBuf, 0, 42);
                Net.SendUdpDataEx6(endpoint, (IPEndPoint)udp.Client.LocalEndPoint, ref buf, 1);
                var src = new IPEndPoint(IPAddress.IPv6Any, 0);
                Expect(udp.Receive(ref src)[0] == 42, "the lent buffer's datagram");
            }
            IntPtr v4 = Net.OpenUdpListen("127.0.0.1", 0);
            ExpectStatus(10047, () => Net.SendUdpData6(v4, udpWhere, new byte[1]),
                         "an IPv6 destination from an IPv4 endpoint");
            Net.CloseUdpListen(v4);
            Net.CloseUdpListen(endpoint);
            Net.CloseTcpListen(listener);
        }
        finally
        {
            Net.StopNetService();
            Net.UnInitialize();
        }
    }

    // The plain data callback of an IPv6 connection is given a sockaddr_in6,
    // which Net.EndPoint reads.
    static void PlainCallbackOfAnIpv6Peer()
    {
        if (SkippedWithoutIpv6()) return;
        Net.Initialize();
        Net.StartNetService(16, 64);
        try
        {
            var sync = new object();
            IPEndPoint seen = null;
            Net.SetRecvDataCallBack((type, pData, len, pPeer, h, param, user) =>
            {
                lock (sync)
                {
                    seen = Net.EndPoint(pPeer);
                    Monitor.PulseAll(sync);
                }
            });
            IntPtr listener = Net.OpenTcpListen6("::1", 0);
            using (var client = new TcpClient(AddressFamily.InterNetworkV6))
            {
                client.Connect(Net.GetLocalAddr6(listener));
                client.GetStream().Write(new byte[] { 1 }, 0, 1);
                WaitFor(sync, () => seen != null, "the data arrived");
                Expect(client.Client.LocalEndPoint.Equals(seen), "the peer " + seen + " is " +
                                                                     client.Client.LocalEndPoint);
            }
            Net.CloseTcpListen(listener);
        }
        finally
        {
            Net.StopNetService();
            Net.UnInitialize();
        }
    }

    // The child's part of HostEndsWithoutStop: a host whose Main returns
    // without a stop while its peers still send. Its own ProcessExit handler,
    // added after the binding's, runs after it and tells whether the service
    // is still there.
    static int HostThatEndsWithoutStop(int port)
    {
        var echoed = new ManualResetEvent(false);
        Net.Initialize();
        Net.StartNetService(16, 64);
        AppDomain.CurrentDomain.ProcessExit += (sender, e) =>
        {
            try
            {
                Net.GetNetCounters();
                Console.WriteLine("service left running at exit");
            }
            catch (TalvornException)
            {
                Console.WriteLine("service stopped at exit");
            }
        };
        Net.SetRecvDataCallBack((type, pData, len, pPeer, h, param, user) =>
        {
            Net.SendTcpData(h, Net.Copy(pData, len));
            echoed.Set();
        });
        Net.SetSendCompleteCallBack((h, param, user) => { });
        Net.SetTcpDisCntCallback((h, param, user) => { });
        Net.OpenTcpListen("127.0.0.1", port);
        Console.WriteLine("ready");
        echoed.WaitOne(WaitMs);
        return 0;
    }

    static void HostEndsWithoutStop()
    {
        int port = FreePort();
        var start = new System.Diagnostics.ProcessStartInfo(
            System.Diagnostics.Process.GetCurrentProcess().MainModule.FileName,
            "\"" + Assembly.GetExecutingAssembly().Location + "\" --host-ends-without-stop " + port);
        start.UseShellExecute = false;
        start.RedirectStandardOutput = true;
        start.RedirectStandardError = true;
        using (var child = System.Diagnostics.Process.Start(start))
        {
            var ended = new ManualResetEvent(false);
            string err = null;
            var errReader = new Thread(() => err = child.StandardError.ReadToEnd());
            errReader.Start();
            try
            {
                Expect(child.StandardOutput.ReadLine() == "ready", "the host is ready");
                // Echo traffic on a few connections, without a pause, until the
                // host has gone.
                var senders = new List<Thread>();
                for (int t = 0; t < 4; ++t)
                {
                    var sender = new Thread(() =>
                    {
                        var clients = new List<TcpClient>();
                        try
                        {
                            for (int i = 0; i < 4; ++i)
                            {
                                var c = new TcpClient();
                                c.Connect(IPAddress.Loopback, port);
                                c.GetStream().ReadTimeout = WaitMs;
                                clients.Add(c);
                            }
                            var chunk = new byte[512];
                            var back = new byte[65536];
                            DateTime end = DateTime.UtcNow.AddMilliseconds(WaitMs);
                            while (!ended.WaitOne(0) && DateTime.UtcNow < end)
                            {
                                foreach (TcpClient c in clients)
                                {
                                    c.GetStream().Write(chunk, 0, chunk.Length);
                                    if (c.GetStream().Read(back, 0, back.Length) == 0) return;
                                }
                            }
                        }
                        catch (Exception)
                        {
                            // the host has gone
                        }
                        finally
                        {
                            foreach (TcpClient c in clients) c.Close();
                        }
                    });
                    sender.Start();
                    senders.Add(sender);
                }
                // A host left with its workers calling into a runtime that is
                // going away may hang at its exit: waited for, not for good.
                Expect(child.WaitForExit(3 * WaitMs), "the host ends");
                string rest = child.StandardOutput.ReadToEnd();
                ended.Set();
                foreach (Thread sender in senders) sender.Join();
                errReader.Join();
                Expect(child.ExitCode == 0, "exit status 0, got " + child.ExitCode + ": " + err);
                Expect(!err.Contains("FATAL"), "no fatal error: " + err);
                Expect(rest.Contains("service stopped at exit"), "the service stopped at exit: " + rest);
            }
            finally
            {
                ended.Set();
                if (!child.HasExited) child.Kill();
                errReader.Join();
            }
        }
    }

    static int Main(string[] args)
    {
        if (args.Length == 2 && args[0] == "--host-ends-without-stop")
            return HostThatEndsWithoutStop(int.Parse(args[1]));
        if (args.Length != 2 && args.Length != 3)
        {
            Console.Error.WriteLine("usage: TalvornTests.exe path/to/talvorn.h path/to/TALVORN.def " +
                                    "[path/to/Talvorn.Net.csproj]");
            return 2;
        }
        // By default the project of the source tree the module definition is
        // in (the header may be an installed one).
        string project = args.Length == 3 ? args[2]
                                          : Path.Combine(Path.GetDirectoryName(Path.GetFullPath(args[1])),
                                                         "..", "bindings", "dotnet", "Talvorn.Net.csproj");
        Run("the version is the one of the header", () => Version(args[0]));
        Run("the 32-bit Windows entry points are the decorated exports", () => DecoratedNames(args[1]));
        Run("only a 64-bit process on Windows is refused, with its cause", ProcessBitness);
        Run("the project file builds Talvorn.cs", () => ProjectFile(project));
        Run("status codes raise TalvornException with their code", StatusCodes);
        Run("the exception carries the Windows Sockets error and the texts", NetErrors);
        Run("the log goes to the folder named", LogFolder);
        Run("a connect that does not block reports once, connected or refused", ConnectAsync);
        Run("a paused connection delivers nothing until it is resumed", PauseAndResume);
        Run("TCP and UDP echo through delegates only the binding keeps, past a callback that threw",
            EchoRoundTrips);
        Run("a host that ends without a stop while data arrives exits cleanly, the service stopped",
            HostEndsWithoutStop);
        Run("addresses of either family parse and format; what is not one is refused",
            () => Addresses(args[0]));
        Run("TCP and UDP echo over ::1 report the client's own end point", EchoOverIpv6);
        Run("a plain data callback reads an IPv6 peer", PlainCallbackOfAnIpv6Peer);
        Console.WriteLine(s_failures == 0 ? "all C# binding tests passed"
                                          : s_failures + " C# binding test(s) FAILED");
        return s_failures == 0 ? 0 : 1;
    }
}
