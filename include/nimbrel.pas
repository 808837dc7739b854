{ nimbrel: the library's exports for Delphi and Free Pascal callers, as
  include/nimbrel.h declares them for C. The exports are stdcall on Windows
  (nimbrel.dll) and the C convention elsewhere (libnimbrel.so); texts cross
  as NUL-terminated PAnsiChar in the process's ANSI code page and must never
  be nil. Every call blocks on the caller's thread; the progress callback
  runs on that thread, inside download_file. A returned text belongs to the
  caller: release it with NimbrelFreeText (CoTaskMemFree on Windows, free()
  elsewhere). Results and failure texts are the header's. }
unit nimbrel;

{$ifdef fpc}
  {$mode delphi}
{$endif}

interface

const
{$ifdef mswindows}
  NimbrelLibrary = 'nimbrel.dll';
{$else}
  NimbrelLibrary = 'nimbrel';
{$endif}

  { download_file's results }
  NIMBREL_DOWNLOAD_OK = 1;
  NIMBREL_DOWNLOAD_NOT_SENT = 0;
  NIMBREL_DOWNLOAD_SEND_FAILED = -1;
  NIMBREL_DOWNLOAD_FILE_FAILED = -2;
  NIMBREL_DOWNLOAD_INCOMPLETE = -3;
  NIMBREL_DOWNLOAD_DIGEST_MISMATCH = -4;
  NIMBREL_DOWNLOAD_SIGNATURE_INVALID = -5;
  NIMBREL_DOWNLOAD_NOT_NEWER = -6;
  NIMBREL_DOWNLOAD_CANCELLED = -7;

  { the texts get_latest_version returns in place of a version }
  NIMBREL_ERROR_ADDRESS = '-100';
  NIMBREL_ERROR_EXCHANGE = '-101';
  NIMBREL_ERROR_START = '-103';

type
{$ifdef mswindows}
  TNimbrelProgress = procedure(Percent: LongInt); stdcall;
  { download_update's: returning anything but 0 cancels }
  TNimbrelUpdateProgress = function(Context: Pointer; Received, Total: UInt64): LongInt; stdcall;
{$else}
  TNimbrelProgress = procedure(Percent: LongInt); cdecl;
  TNimbrelUpdateProgress = function(Context: Pointer; Received, Total: UInt64): LongInt; cdecl;
{$endif}

{$ifdef mswindows}
function get_latest_version(Uid, SoftId: PAnsiChar): PAnsiChar; stdcall;
function check_update(Uid, SoftId, CurrentVersion: PAnsiChar): PAnsiChar; stdcall;
function download_file(Url, SavePath: PAnsiChar; Progress: TNimbrelProgress): LongInt; stdcall;
function download_file_verified(Url, SavePath, Sha256Hex: PAnsiChar; Progress: TNimbrelProgress): LongInt; stdcall;
function download_file_signed(Url, SavePath, PublicKey: PAnsiChar; Progress: TNimbrelProgress): LongInt; stdcall;
{ SavePath is UTF-8 (a UTF8String cast to PAnsiChar) }
function download_update(Url, SavePath, PublicKeys, CurrentVersion: PAnsiChar; Progress: TNimbrelUpdateProgress;
  Context: Pointer): LongInt; stdcall;
{ the calling thread's last failure in English, empty after a success; the library's text }
function nimbrel_last_failure: PAnsiChar; stdcall;
function nimbrel_result_text(Code: LongInt): PAnsiChar; stdcall;
procedure NimbrelFreeText(Text: Pointer); stdcall;
{$else}
function get_latest_version(Uid, SoftId: PAnsiChar): PAnsiChar; cdecl;
function check_update(Uid, SoftId, CurrentVersion: PAnsiChar): PAnsiChar; cdecl;
function download_file(Url, SavePath: PAnsiChar; Progress: TNimbrelProgress): LongInt; cdecl;
function download_file_verified(Url, SavePath, Sha256Hex: PAnsiChar; Progress: TNimbrelProgress): LongInt; cdecl;
function download_file_signed(Url, SavePath, PublicKey: PAnsiChar; Progress: TNimbrelProgress): LongInt; cdecl;
function download_update(Url, SavePath, PublicKeys, CurrentVersion: PAnsiChar; Progress: TNimbrelUpdateProgress;
  Context: Pointer): LongInt; cdecl;
{ the calling thread's last failure in English, empty after a success; the library's text }
function nimbrel_last_failure: PAnsiChar; cdecl;
function nimbrel_result_text(Code: LongInt): PAnsiChar; cdecl;
procedure NimbrelFreeText(Text: Pointer); cdecl;
{$endif}

implementation

{$ifdef mswindows}
function get_latest_version; external NimbrelLibrary name 'get_latest_version';
function check_update; external NimbrelLibrary name 'check_update';
function download_file; external NimbrelLibrary name 'download_file';
function download_file_verified; external NimbrelLibrary name 'download_file_verified';
function download_file_signed; external NimbrelLibrary name 'download_file_signed';
function download_update; external NimbrelLibrary name 'download_update';
function nimbrel_last_failure; external NimbrelLibrary name 'nimbrel_last_failure';
function nimbrel_result_text; external NimbrelLibrary name 'nimbrel_result_text';
procedure NimbrelFreeText; external 'ole32.dll' name 'CoTaskMemFree';
{$else}
function get_latest_version; external NimbrelLibrary name 'get_latest_version';
function check_update; external NimbrelLibrary name 'check_update';
function download_file; external NimbrelLibrary name 'download_file';
function download_file_verified; external NimbrelLibrary name 'download_file_verified';
function download_file_signed; external NimbrelLibrary name 'download_file_signed';
function download_update; external NimbrelLibrary name 'download_update';
function nimbrel_last_failure; external NimbrelLibrary name 'nimbrel_last_failure';
function nimbrel_result_text; external NimbrelLibrary name 'nimbrel_result_text';
procedure NimbrelFreeText; external 'c' name 'free';
{$endif}

end.
