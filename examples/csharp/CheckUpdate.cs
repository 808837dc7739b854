// nimbrel from C# with P/Invoke. The returned texts are read as ANSI and
// released with Marshal.FreeCoTaskMem (CoTaskMemFree on Windows, free on Unix).
using System;
using System.Runtime.InteropServices;

static class Nimbrel
{
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void Progress(int percent);

    [DllImport("nimbrel", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
    public static extern IntPtr get_latest_version(string uid, string softId);

    [DllImport("nimbrel", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
    public static extern IntPtr check_update(string uid, string softId, string currentVersion);

    [DllImport("nimbrel", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
    public static extern int download_file(string url, string savePath, Progress progress);

    // The same, and the file replaces the target only when its SHA-256 is sha256Hex (else -4).
    [DllImport("nimbrel", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
    public static extern int download_file_verified(string url, string savePath, string sha256Hex, Progress progress);

    // The text of a ReturnedText, which is then released; null for none.
    public static string Take(IntPtr text)
    {
        if (text == IntPtr.Zero) return null;
        string value = Marshal.PtrToStringAnsi(text);
        Marshal.FreeCoTaskMem(text);
        return value;
    }
}

static class CheckUpdate
{
    static int Main(string[] args)
    {
        Console.WriteLine("newest version: " + Nimbrel.Take(Nimbrel.get_latest_version("10", "134")));
        string address = Nimbrel.Take(Nimbrel.check_update("10", "134", "2.0.0"));
        Console.WriteLine("update: " + (address ?? "none needed"));
        if (address != null)
        {
            int last = -1;
            Nimbrel.Progress progress = percent => last = percent;
            // With the update's SHA-256 as published (second argument), the download is checked.
            int result = args.Length > 1 ? Nimbrel.download_file_verified(address, args[0], args[1], progress)
                                         : Nimbrel.download_file(address, args[0], progress);
            GC.KeepAlive(progress);
            Console.WriteLine();  // the library's "port 80" line has no line break of its own
            Console.WriteLine("download result: " + result + " last progress: " + last);
        }
        return 0;
    }
}
