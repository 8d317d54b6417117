#!/bin/sh
# A session with molvane against a WebDAV server at SERVER.
set -e
server=${SERVER:-http://127.0.0.1:8080}

echo "quarterly figures" > report.txt
molvane UploadFile "$server/report.txt" report.txt      # 201: one PUT, its body after the go-ahead
molvane DownloadFile "$server/report.txt" copy.txt      # 200
cmp report.txt copy.txt

# A failure: the component's own text on stderr, a hint, exit status 23.
molvane DownloadFile "$server/report.txt" /no/such/folder/copy.txt || echo "exit status $?"

# The download on standard output (its status, 200, goes to standard error).
molvane DownloadFile "$server/report.txt" - 2>/dev/null | tr a-z A-Z

# --fail: a status of 400 or more is exit status 22, so that set -e stops.
molvane --fail DownloadFile "$server/missing.txt" missing.txt || echo "exit status $?"

molvane CreateFolder "$server/archive/"                 # 201
molvane --events Delete "$server/archive/"              # events on stderr, 204

# A password read from standard input (-), stored once for the host and the
# user, then used without appearing on any command line.
printf '%s\n' "$PASSWORD" | molvane StorePassword "$server/" alice -
molvane --stored-password Delete "$server/report.txt" alice
