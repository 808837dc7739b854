{ nimbrel from Free Pascal or Delphi: the newest version, the update check
  and the download. The exports are stdcall on Windows and the C convention
  elsewhere; texts cross as PAnsiChar and are released by the caller.

    fpc -Fl<folder of the library> checkupdate.pas
    ./checkupdate TARGET_FOLDER/ }
program CheckUpdate;

{$mode delphi}
{$macro on}

{$ifdef windows}
  {$define NIMBREL_CALL := stdcall}
{$else}
  {$define NIMBREL_CALL := cdecl}
{$endif}

const
{$ifdef windows}
  NimbrelLibrary = 'nimbrel.dll';
{$else}
  NimbrelLibrary = 'nimbrel';
{$endif}

type
  TProgressCallback = procedure(Percent: LongInt); NIMBREL_CALL;

function get_latest_version(Uid, SoftId: PAnsiChar): PAnsiChar; NIMBREL_CALL; external NimbrelLibrary;
function check_update(Uid, SoftId, CurrentVersion: PAnsiChar): PAnsiChar; NIMBREL_CALL; external NimbrelLibrary;
function download_file(Url, SavePath: PAnsiChar; Progress: TProgressCallback): LongInt; NIMBREL_CALL;
  external NimbrelLibrary;

{ A returned text is released with CoTaskMemFree on Windows, free() elsewhere. }
{$ifdef windows}
procedure ReleaseText(Text: Pointer); stdcall; external 'ole32.dll' name 'CoTaskMemFree';
{$else}
procedure ReleaseText(Text: Pointer); cdecl; external 'c' name 'free';
{$endif}

var
  LastProgress: LongInt = -1;

procedure OnProgress(Percent: LongInt); NIMBREL_CALL;
begin
  LastProgress := Percent;
end;

{ The text of a returned text, which is then released; '' for none. }
function Take(Text: PAnsiChar): AnsiString;
begin
  if Text = nil then
    Exit('');
  Result := AnsiString(Text);
  ReleaseText(Text);
end;

var
  Address: AnsiString;
  Folder: AnsiString;
  DownloadResult: LongInt;
begin
  Folder := ParamStr(1);
  WriteLn('newest version: ', Take(get_latest_version('10', '134')));
  Address := Take(check_update('10', '134', '2.0.0'));
  if Address = '' then
    WriteLn('update: none needed')
  else
  begin
    WriteLn('update: ', Address);
    Flush(Output);  { the library writes to the same standard output }
    DownloadResult := download_file(PAnsiChar(Address), PAnsiChar(Folder), @OnProgress);
    WriteLn;
    WriteLn('download result: ', DownloadResult, ' last progress: ', LastProgress);
  end;
end.
