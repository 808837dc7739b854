// nimbrel from C# with P/Invoke. The returned texts are read as ANSI and
// released with Marshal.FreeCoTaskMem (CoTaskMemFree on Windows, free on Unix).
// Given the update's SHA-256 (64 hex digits) the download is checked against
// it; given the publisher's minisign public key (its base64 line, RW...), it
// is saved only with a valid signature by that key. After a failure,
// nimbrel_last_failure says why.
//
// From the release archive's top folder (Mono's compiler; csc takes the same):
// build: mcs -nologo -out:CheckUpdate.exe examples/csharp/CheckUpdate.cs
//   CheckUpdate.exe FOLDER [SHA256 | PUBLIC_KEY]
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

    // The same, and the file replaces the target only with a valid minisign signature by publicKey (else -5).
    [DllImport("nimbrel", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
    public static extern int download_file_signed(string url, string savePath, string publicKey, Progress progress);

    // Why the calling thread's last call failed, in English; empty after a success. The library's text: not freed.
    [DllImport("nimbrel", CallingConvention = CallingConvention.StdCall)]
    public static extern IntPtr nimbrel_last_failure();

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
            // With the update's SHA-256 as published, or its publisher's key, the download is checked.
            int result;
            if (args.Length > 1 && args[1].StartsWith("RW"))
                result = Nimbrel.download_file_signed(address, args[0], args[1], progress);
            else if (args.Length > 1)
                result = Nimbrel.download_file_verified(address, args[0], args[1], progress);
            else
                result = Nimbrel.download_file(address, args[0], progress);
            GC.KeepAlive(progress);
            Console.WriteLine();  // the library's "port 80" line has no line break of its own
            Console.WriteLine("download result: " + result + " last progress: " + last);
            if (result != 1) Console.WriteLine("why: " + Marshal.PtrToStringAnsi(Nimbrel.nimbrel_last_failure()));
        }
        return 0;
    }
}
