/* A stand-in for powershell.exe, for running the Windows gateway under wine.
 *
 * It appends its arguments, as the system splits its command line, to the
 * file named by STANDIN_RECORD (one UTF-8 line each, then an empty line),
 * copies the script named after -File to STANDIN_RECORD with ".ps1" added,
 * and answers like the hotspot script: "start" reports earlier settings,
 * a restore reports "OK|done||", and the network name "fail" makes it end
 * with exit code 3 and no result line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>
/* After windows.h, which declares what it uses. */
#include <shellapi.h>

static void put_utf8(FILE* out, const wchar_t* text) {
  char buffer[4096];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL);
  if (n > 0) fputs(buffer, out);
}

int main(void) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const wchar_t* record = _wgetenv(L"STANDIN_RECORD");
  const wchar_t *action = L"", *ssid = L"", *script = NULL;
  for (int i = 1; i + 1 < argc; ++i) {
    if (wcscmp(argv[i], L"-Action") == 0) action = argv[i + 1];
    if (wcscmp(argv[i], L"-Ssid") == 0) ssid = argv[i + 1];
    if (wcscmp(argv[i], L"-File") == 0) script = argv[i + 1];
  }
  if (record != NULL) {
    FILE* out = _wfopen(record, L"ab");
    for (int i = 1; out != NULL && i < argc; ++i) {
      put_utf8(out, argv[i]);
      fputc('\n', out);
    }
    if (out != NULL) {
      fputc('\n', out);
      fclose(out);
    }
    wchar_t copy[MAX_PATH + 8];
    if (script != NULL && wcslen(record) < MAX_PATH) {
      wcscpy(copy, record);
      wcscat(copy, L".ps1");
      CopyFileW(script, copy, FALSE);
    }
  }
  if (wcscmp(ssid, L"fail") == 0) return 3;
  if (wcscmp(action, L"start") == 0) {
    puts("OK|On|home|homepass");
  } else {
    puts("OK|done||");
  }
  return 0;
}
