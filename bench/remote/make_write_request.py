#!/usr/bin/env python3
# Writes the two request lines of one FTP upload through the headless host:
# connect_remote, then remote_write_file carrying FILE's bytes as a JSON
# array of numbers, as the interface sends them.
#   make_write_request.py PORT FILE REMOTE_PATH OUT
import sys

port, source, remote_path, out = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
config = ('{"id":"bench","host":"127.0.0.1","port":%s,"username":"tester",'
          '"password":"secret","protocol":"ftp"}' % port)
with open(source, "rb") as f:
    data = f.read()
with open(out, "w") as o:
    o.write('{"id":1,"cmd":"connect_remote","args":{"config":%s}}\n' % config)
    o.write('{"id":2,"cmd":"remote_write_file","args":{"sessionId":"bench","path":"%s","content":[' % remote_path)
    o.write(",".join(map(str, data)))
    o.write("]}}\n")
