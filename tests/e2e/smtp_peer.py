"""SMTP peers that misbehave, for the load, stop and outbox tests.

Usage: smtp_peer.py --port N --mode drop|hang|gate|greylist|refuse|quit_refused|slow_quit|accept|seven_bit
                    [--dir FOLDER] [--gate FILE]

  drop  takes every connection and drops it part-way, in turn: before the greeting,
        after the EHLO, and after the message text but before its 250 (so the client has
        sent everything and still never hears that it was accepted).
  hang  takes every connection and never says a word.
  gate  a working peer (demo/mail_catcher.py's store, .eml files in FOLDER) that holds the
        reply to each message until FILE exists (at most 25 s), so a test decides when
        a delivery in progress may end; FILE.held appears once a message is being held.
  greylist      a plain-text peer that turns each message body away the first time (451 to the
                end of data) and takes it when it comes again; taken messages are .eml files
                in FOLDER.
  refuse        answers every message with 550.
  quit_refused  takes every message, then answers QUIT with 500.
  slow_quit     takes every message, then holds its answer to QUIT for 60 s.
  accept        takes every message (a plain, quick relay).
  seven_bit     takes every message but offers no 8BITMIME: a relay for 7-bit data only.
The last six add a line to FOLDER/connections for each connection.

A line "READY" on standard output says it is listening.
"""
import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo"))


async def drop_peer(port):
    count = 0

    async def session(reader, writer):
        nonlocal count
        stage = count % 3
        count += 1
        try:
            if stage == 0:
                return
            writer.write(b"220 peer ESMTP\r\n")
            await writer.drain()
            await reader.readline()  # EHLO
            if stage == 1:
                return
            writer.write(b"250-peer\r\n250 8BITMIME\r\n")
            for reply in (b"250 sender ok\r\n", b"250 recipient ok\r\n", b"354 go ahead\r\n"):
                await reader.readline()  # MAIL, RCPT, DATA
                writer.write(reply)
                await writer.drain()
            while (await reader.readline()) not in (b".\r\n", b""):
                pass
        finally:
            writer.close()

    server = await asyncio.start_server(session, "127.0.0.1", port)
    print("READY", flush=True)
    await server.serve_forever()


async def hang_peer(port):
    held = []

    async def session(reader, writer):
        held.append(writer)
        await reader.read()  # until the client gives up
        writer.close()

    server = await asyncio.start_server(session, "127.0.0.1", port)
    print("READY", flush=True)
    await server.serve_forever()


async def plain_peer(port, mode, folder):
    seen = set()
    taken = 0

    async def session(reader, writer):
        nonlocal taken

        async def reply(text):
            writer.write(text + b"\r\n")
            await writer.drain()

        with open(os.path.join(folder, "connections"), "a") as f:
            f.write("connection\n")
        try:
            await reply(b"220 peer ESMTP")
            while True:
                line = await reader.readline()
                if not line:
                    return
                verb = line[:4].upper()
                if verb in (b"EHLO", b"HELO"):
                    await reply(b"250 peer" if mode == "seven_bit" else b"250-peer\r\n250 8BITMIME")
                elif verb in (b"MAIL", b"RCPT"):
                    await reply(b"250 ok")
                elif verb == b"DATA":
                    await reply(b"354 go ahead")
                    message = b""
                    while (chunk := await reader.readline()) not in (b".\r\n", b""):
                        message += chunk[1:] if chunk.startswith(b"..") else chunk
                    body = message.partition(b"\r\n\r\n")[2]
                    if mode == "refuse":
                        await reply(b"550 5.7.1 relaying denied")
                    elif mode == "greylist" and body not in seen:
                        seen.add(body)
                        await reply(b"451 4.7.1 greylisted, try again")
                    else:
                        taken += 1
                        name = os.path.join(folder, f"{taken:04d}.eml")
                        with open(name + ".part", "wb") as f:
                            f.write(b"X-TLS: no\r\n" + message)
                        os.rename(name + ".part", name)
                        await reply(b"250 OK")
                elif verb == b"QUIT":
                    if mode == "slow_quit":
                        await asyncio.sleep(60)
                    await reply(b"500 5.5.1 no" if mode == "quit_refused" else b"221 bye")
                    return
                elif verb == b"RSET":
                    await reply(b"250 flushed")
                else:
                    await reply(b"500 unknown command")
        finally:
            writer.close()

    os.makedirs(folder, exist_ok=True)
    server = await asyncio.start_server(session, "127.0.0.1", port)
    print("READY", flush=True)
    await server.serve_forever()


def gate_peer(port, folder, gate):
    from aiosmtpd.controller import Controller
    from mail_catcher import Store

    class GatedStore(Store):
        async def handle_DATA(self, server, session, envelope):
            open(gate + ".held", "w").close()
            for _ in range(500):
                if os.path.exists(gate):
                    break
                await asyncio.sleep(0.05)
            return await super().handle_DATA(server, session, envelope)

    os.makedirs(folder, exist_ok=True)
    controller = Controller(GatedStore(folder), hostname="127.0.0.1", port=port, decode_data=False,
                            enable_SMTPUTF8=True)
    controller.start()
    print("READY", flush=True)
    try:
        asyncio.new_event_loop().run_until_complete(asyncio.Event().wait())
    finally:
        controller.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--mode", required=True, choices=["drop", "hang", "gate", "greylist", "refuse", "quit_refused",
                                                      "slow_quit", "accept", "seven_bit"])
    ap.add_argument("--dir")
    ap.add_argument("--gate")
    args = ap.parse_args()
    if args.mode == "gate":
        gate_peer(args.port, args.dir, args.gate)
    elif args.mode in ("greylist", "refuse", "quit_refused", "slow_quit", "accept", "seven_bit"):
        asyncio.run(plain_peer(args.port, args.mode, args.dir))
    else:
        asyncio.run(drop_peer(args.port) if args.mode == "drop" else hang_peer(args.port))


if __name__ == "__main__":
    main()
