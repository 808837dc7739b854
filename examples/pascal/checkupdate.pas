{ nimbrel from Free Pascal or Delphi, through the unit include/nimbrel.pas:
  the newest version, the update check and the download.

  From the release archive's top folder:
  build: fpc -Fuinclude -Fllib -FE. examples/pascal/checkupdate.pas
    ./checkupdate TARGET_FOLDER/ }
program CheckUpdate;

{$mode delphi}

uses nimbrel;  { include/nimbrel.pas }

var
  LastProgress: LongInt = -1;

procedure OnProgress(Percent: LongInt); {$ifdef mswindows} stdcall; {$else} cdecl; {$endif}
begin
  LastProgress := Percent;
end;

{ The text of a returned text, which is then released; '' for none. }
function Take(Text: PAnsiChar): AnsiString;
begin
  if Text = nil then
    Exit('');
  Result := AnsiString(Text);
  NimbrelFreeText(Text);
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
