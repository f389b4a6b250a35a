#!/usr/bin/env python3
# A status server for qud's tests: keeps every request byte for byte (post1, post2, ... in
# the record folder) and answers as the mode file says: ok, lower, 500 or empty.
import os
import socket
import sys

addr, port, recdir, modefile = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
replies = {
    'ok': b'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n',
    'lower': b'http/1.1 200 ok\r\n\r\n',
    '500': b'HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n',
    'empty': b'',
}
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((addr, port))
srv.listen(16)
print('listening', flush=True)
count = 0
while True:
    conn, _ = srv.accept()
    conn.settimeout(5)
    data = b''
    try:
        while b'\r\n\r\n' not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b'\r\n\r\n')
        length = 0
        for line in head.split(b'\r\n'):
            if line.lower().startswith(b'content-length:'):
                length = int(line.split(b':', 1)[1])
        while len(body) < length:
            chunk = conn.recv(4096)
            if not chunk:
                break
            body += chunk
            data += chunk
    except (OSError, ValueError):
        pass
    try:
        mode = open(modefile).read().strip()
    except OSError:
        mode = 'ok'
    count += 1
    path = os.path.join(recdir, 'post%d' % count)
    with open(path + '.tmp', 'wb') as f:
        f.write(data)
    os.rename(path + '.tmp', path)
    reply = replies.get(mode, replies['ok'])
    if reply:
        conn.sendall(reply)
    conn.close()
