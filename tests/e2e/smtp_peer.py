"""SMTP peers that misbehave, for the load and stop tests.

Usage: smtp_peer.py --port N --mode drop|hang|gate [--dir FOLDER] [--gate FILE]

  drop  takes every connection and drops it part-way, in turn: before the greeting,
        after the EHLO, and after the message text but before its 250 (so the client has
        sent everything and still never hears that it was accepted).
  hang  takes every connection and never says a word.
  gate  a working peer (demo/mail_catcher.py's store, .eml files in FOLDER) that holds the
        reply to each message until FILE exists (at most 25 s), so a test decides when
        a delivery in progress may end; FILE.held appears once a message is being held.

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
    ap.add_argument("--mode", choices=["drop", "hang", "gate"], required=True)
    ap.add_argument("--dir")
    ap.add_argument("--gate")
    args = ap.parse_args()
    if args.mode == "gate":
        gate_peer(args.port, args.dir, args.gate)
    else:
        asyncio.run(drop_peer(args.port) if args.mode == "drop" else hang_peer(args.port))


if __name__ == "__main__":
    main()
