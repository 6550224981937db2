#!/usr/bin/env node
// Makes the Yjs updates the relay driver sends to a y-websocket server:
//   node make_updates.js OUT CLIENTS PER_CLIENT
// Client i (0-based) is a Y.Doc with client id i + 1 that sets its own key of the shared map "m" to a
// new short value PER_CLIENT times; each set is one update (an insertion, plus the deletion of the value
// it replaces), and the n-th one carries clock n, so the driver can tell each echo's sender and send
// time from the update's first struct group.
// File: "YUPDATE1", u32 CLIENTS, u32 PER_CLIENT, then every update as u32 length and bytes, client by
// client (little-endian).
'use strict'
const fs = require('fs')
const Y = require('yjs')

const [out, clientsArg, perArg] = process.argv.slice(2)
const clients = Number.parseInt(clientsArg, 10)
const per = Number.parseInt(perArg, 10)
if (!out || !(clients > 0) || !(per > 0)) {
  console.error('usage: node make_updates.js OUT CLIENTS PER_CLIENT')
  process.exit(2)
}

const fd = fs.openSync(out + '.part', 'w')
const buf = Buffer.allocUnsafe(1 << 24)
let used = 0
const flush = () => {
  fs.writeSync(fd, buf, 0, used)
  used = 0
}
const push = bytes => {
  if (used + 4 + bytes.length > buf.length) flush()
  buf.writeUInt32LE(bytes.length, used)
  buf.set(bytes, used + 4)
  used += 4 + bytes.length
}

buf.write('YUPDATE1', 0, 'latin1')
buf.writeUInt32LE(clients, 8)
buf.writeUInt32LE(per, 12)
used = 16

for (let c = 0; c < clients; c++) {
  const doc = new Y.Doc()
  doc.clientID = c + 1
  const map = doc.getMap('m')
  const key = 'c' + (c + 1)
  let made = 0
  doc.on('update', update => {
    push(update)
    made++
  })
  for (let n = 0; n < per; n++) map.set(key, 'v' + n)
  if (made !== per) {
    console.error(`client ${c + 1} made ${made} updates, not ${per}`)
    process.exit(1)
  }
  doc.destroy()
}
flush()
fs.closeSync(fd)
fs.renameSync(out + '.part', out)
