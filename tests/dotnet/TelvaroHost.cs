// A .NET host of the telvaro C interface by P/Invoke: the information record, a whole
// image through the programming engine with progress, and the error text of a failure.
// Usage: TelvaroHost.exe PORT ADDRESS IMAGE   (exit 0 when all three went as expected)
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

static class Telvaro
{
    // telvaro.dll on Windows; on Linux mono maps the name (see TelvaroHost.exe.config).
    const string Lib = "telvaro";

    public const int VTX_OK = 0, VTX_E_NO_REPLY = 204;
    public const int VTX_ENTRY_ADDRESS = 1, VTX_LEAVE_INTERRUPTED = 0;

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate int Progress(IntPtr context, uint done, uint total);

    [StructLayout(LayoutKind.Sequential)]
    public struct ProgramResult
    {
        public int Error, Step, Page, EepromAddress, Retries, Left;
        public uint PagesPlanned, PagesWritten, EepromPlanned, EepromWritten;
        public uint PageSize, Pages, EepromSize, InfoLength;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 40)] public byte[] Info;
    }

    [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
    public static extern IntPtr vtx_version();
    [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
    public static extern IntPtr vtx_error_text(int kind);
    [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
    public static extern IntPtr vtx_error_token(int kind);
    [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
    public static extern IntPtr vtx_line_open([MarshalAs(UnmanagedType.LPStr)] string port,
                                              out int error);
    [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
    public static extern void vtx_line_close(IntPtr line);
    [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
    public static extern int vtx_set_query_timeout(IntPtr line, int ms);
    [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
    public static extern int vtx_get_info_length(IntPtr line, byte address, byte[] record,
                                                 out uint length);
    [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
    public static extern int vtx_program(IntPtr line, int entry, int address, byte[] flash,
                                         UIntPtr flashSize, byte[] eeprom, UIntPtr eepromSize,
                                         uint eepromStart, int retries, int leave, int flags,
                                         Progress progress, IntPtr context,
                                         out ProgramResult result);

    public static string Text(int kind) { return Marshal.PtrToStringAnsi(vtx_error_text(kind)); }
    public static string Token(int kind) { return Marshal.PtrToStringAnsi(vtx_error_token(kind)); }
}

static class TelvaroHost
{
    static int Fail(string what)
    {
        Console.Error.WriteLine("TelvaroHost: " + what);
        return 1;
    }

    static int Main(string[] args)
    {
        if (args.Length != 3) return Fail("usage: TelvaroHost PORT ADDRESS IMAGE");
        byte address = byte.Parse(args[1]);
        byte[] image = File.ReadAllBytes(args[2]);
        Console.WriteLine("library " + Marshal.PtrToStringAnsi(Telvaro.vtx_version()));

        int error;
        IntPtr line = Telvaro.vtx_line_open(args[0], out error);
        if (line == IntPtr.Zero) return Fail("open: " + Telvaro.Text(error));
        try
        {
            var record = new byte[40];
            uint length;
            int kind = Telvaro.vtx_get_info_length(line, address, record, out length);
            if (kind != Telvaro.VTX_OK) return Fail("info: " + Telvaro.Text(kind));
            Console.WriteLine("info " + BitConverter.ToString(record, 0, (int)length).Replace("-", ""));

            uint calls = 0, lastDone = 0, lastTotal = 0;
            Telvaro.Progress progress = (context, done, total) => {
                ++calls;
                lastDone = done;
                lastTotal = total;
                return 0;
            };
            Telvaro.ProgramResult result;
            kind = Telvaro.vtx_program(line, Telvaro.VTX_ENTRY_ADDRESS, address, image,
                                       (UIntPtr)image.Length, null, UIntPtr.Zero, 0, 3,
                                       Telvaro.VTX_LEAVE_INTERRUPTED, 0, progress, IntPtr.Zero,
                                       out result);
            GC.KeepAlive(progress);
            if (kind != Telvaro.VTX_OK) return Fail("program: " + Telvaro.Text(kind));
            if (calls < 2 || lastDone != lastTotal) return Fail("progress was not told to the end");
            Console.WriteLine("programmed " + result.PagesWritten + " pages of " + result.PageSize +
                              " bytes, progress " + lastDone + "/" + lastTotal);

            // Nobody answers at the next address: the failure's text and token.
            Telvaro.vtx_set_query_timeout(line, 100);
            kind = Telvaro.vtx_get_info_length(line, (byte)(address + 1), record, out length);
            Console.WriteLine("absent " + kind + " " + Telvaro.Token(kind) + " \"" +
                              Telvaro.Text(kind) + "\"");
            return kind == Telvaro.VTX_E_NO_REPLY ? 0 : Fail("the absent device answered");
        }
        finally
        {
            Telvaro.vtx_line_close(line);
        }
    }
}
