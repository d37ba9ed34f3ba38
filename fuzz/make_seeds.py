#!/usr/bin/env python3
"""Byte-level seed files for the fuzz targets: the shapes the tests build
(plain and broken RIFF AVI, OpenDML indexes, DV reference records, every
BMP header and coding, PPM headers, WAVE chunk layouts, reader records).
Usage: make_seeds.py CORPUS_DIR, or make_seeds.py --shrink IN.avi OUT.avi to
drop the room our writer keeps for index growth."""

import os
import struct
import sys


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def i32(v):
    return struct.pack("<i", v)


def chunk(fourcc, data):
    pad = b"\0" if len(data) & 1 else b""
    return fourcc.encode("latin-1") + u32(len(data)) + data + pad


def lst(kind, fourcc, items):
    body = fourcc.encode("latin-1") + b"".join(items)
    return kind.encode("latin-1") + u32(len(body)) + body


def riff(form, items):
    return lst("RIFF", form, items)


# ---------------------------------------------------------------- AVI


def bitmap_header(width, height, bits, compression=0, size_image=0, clr_used=0):
    if isinstance(compression, str):
        compression = struct.unpack("<I", compression.encode("latin-1"))[0]
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, size_image, 0, 0, clr_used, 0)


def pcm_format(channels, rate, bits, size=16, tag=1, extra=b""):
    align = channels * bits // 8 if tag == 1 else max(1, channels * bits // 8)
    block = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)
    if size >= 18:
        block += u16(len(extra)) + extra
    return block


def main_header(streams, width, height, frames, flags=0x10):
    return struct.pack("<IIIIIIIIII", 40000, 0, 0, flags, frames, 0, streams, 0, width, height) + b"\0" * 16


def stream_header(kind, handler, scale, rate, length, sample_size, width=0, height=0):
    return (kind.encode("latin-1") + handler.encode("latin-1") + u32(0) + u16(0) + u16(0) + u32(0) + u32(scale)
            + u32(rate) + u32(0) + u32(length) + u32(0) + u32(0xFFFFFFFF) + u32(sample_size)
            + struct.pack("<hhhh", 0, 0, width, height))


def frame_bytes(width, height, bits, n):
    row = ((width * bits + 31) // 32) * 4
    return bytes(((x * 37 + y * 11 + n * 5) & 0xFF) for y in range(height) for x in range(row))


def build_avi(streams, chunks, with_idx1=True, absolute_idx1=False, extra_hdrl=(), declared=None, odml=None):
    """streams: (strh, strf, extra strl chunks); chunks: (stream, twocc, data, key)."""
    strls = [lst("LIST", "strl", [chunk("strh", h), chunk("strf", f)] + list(extra)) for h, f, extra in streams]
    frames = max([sum(1 for c in chunks if c[0] == 0)] + [0])
    width = height = 0
    hdrl = lst("LIST", "hdrl", [chunk("avih", main_header(len(streams) if declared is None else declared, width,
                                                         height, frames))] + strls + list(extra_hdrl))
    head = b"RIFF" + u32(0) + b"AVI " + hdrl
    movi_start = len(head) + 8  # offset of 'movi'
    body = b""
    index = []
    for stream, twocc, data, key in chunks:
        fourcc = "%02d%s" % (stream, twocc)
        offset = 4 + len(body)  # from 'movi'
        body += chunk(fourcc, data)
        index.append((fourcc, 0x10 if key else 0, offset + (movi_start if absolute_idx1 else 0), len(data)))
    movi = lst("LIST", "movi", [body])
    items = head[12:] + movi
    if with_idx1:
        idx = b"".join(f.encode("latin-1") + u32(fl) + u32(o) + u32(n) for f, fl, o, n in index)
        items += chunk("idx1", idx)
    data = b"RIFF" + u32(len(items) + 4) + b"AVI " + items
    return data


def avi_seeds():
    seeds = {}
    w, h = 8, 4
    vfmt = bitmap_header(w, h, 24)
    afmt = pcm_format(1, 8000, 16)
    v = (stream_header("vids", "\0\0\0\0", 1, 25, 3, 0, w, h), vfmt, [chunk("strn", b"video\0")])
    a = (stream_header("auds", "\0\0\0\0", 1, 8000, 240, 2), afmt, [])
    chunks = [(0, "db", frame_bytes(w, h, 24, 0), True), (1, "wb", bytes(160), True),
              (0, "db", b"", False), (1, "wb", bytes(range(160)), True),
              (0, "db", frame_bytes(w, h, 24, 2), False), (1, "wb", bytes(160), True)]
    seeds["plain_av.avi"] = build_avi([v, a], chunks)
    seeds["no_index.avi"] = build_avi([v, a], chunks, with_idx1=False)
    seeds["absolute_idx1.avi"] = build_avi([v, a], chunks, absolute_idx1=True)
    seeds["too_many_streams.avi"] = build_avi([v], chunks[:1], declared=100)

    # Other pixel formats: a palette, 5-6-5 bit fields, 32 bits, top-down rows.
    pal = bytes(b for i in range(256) for b in (i, 255 - i, i // 2, 0))
    for name, fmt, bits in [("pal8.avi", bitmap_header(w, h, 8, 0, 0, 256) + pal, 8),
                            ("rgb565.avi", bitmap_header(w, h, 16, 3) + u32(0xF800) + u32(0x7E0) + u32(0x1F), 16),
                            ("rgb32.avi", bitmap_header(w, h, 32), 32),
                            ("topdown.avi", bitmap_header(w, -h, 24), 24),
                            ("yuy2.avi", bitmap_header(w, h, 16, "YUY2"), 16)]:
        vs = (stream_header("vids", "\0\0\0\0", 1, 25, 2, 0, w, h), fmt, [])
        seeds[name] = build_avi([vs], [(0, "db", frame_bytes(w, h, bits, n), True) for n in range(2)])

    # OpenDML: a super index in the stream list pointing to a standard index in 'movi'.
    frames = [frame_bytes(w, h, 24, n) for n in range(3)]
    plain = build_avi([(stream_header("vids", "\0\0\0\0", 1, 25, 3, 0, w, h), vfmt, [])],
                      [(0, "db", f, True) for f in frames], with_idx1=False)
    movi_at = plain.index(b"movi") - 8
    first_chunk = movi_at + 12
    entries = []
    pos = first_chunk
    for f in frames:
        entries.append((pos + 8, len(f)))
        pos += 8 + len(f) + (len(f) & 1)
    ix = (u16(2) + bytes([0, 1]) + u32(len(entries)) + b"00db" + struct.pack("<Q", 0) + u32(0)
          + b"".join(u32(o) + u32(n) for o, n in entries))
    ix_chunk = chunk("ix00", ix)
    # Rebuild with the super index (its size is fixed, so offsets can be computed first).
    def odml(ix_offset):
        indx = (u16(4) + bytes([0, 0]) + u32(1) + b"00db" + b"\0" * 12
                + struct.pack("<QII", ix_offset, len(ix_chunk), len(frames)))
        dmlh = lst("LIST", "odml", [chunk("dmlh", u32(len(frames)) + b"\0" * 244)])
        return build_avi([(stream_header("vids", "\0\0\0\0", 1, 25, 3, 0, w, h), vfmt, [chunk("indx", indx)])],
                         [(0, "db", f, True) for f in frames], with_idx1=False, extra_hdrl=[dmlh])
    trial = odml(0)
    grow = len(trial) - len(plain)
    entries = [(o + grow, n) for o, n in entries]
    ix = (u16(2) + bytes([0, 1]) + u32(len(entries)) + b"00db" + struct.pack("<Q", 0) + u32(0)
          + b"".join(u32(o) + u32(n) for o, n in entries))
    ix_chunk = chunk("ix00", ix)
    base = odml(len(trial))
    data = base + ix_chunk
    seeds["odml_super_index.avi"] = data[:4] + u32(len(data) - 8) + data[8:]
    # The same with a second RIFF 'AVIX' part after the first.
    avix = riff("AVIX", [lst("LIST", "movi", [chunk("00db", frames[0])])])
    seeds["odml_avix.avi"] = seeds["odml_super_index.avi"] + avix

    # DV reference records: the frame names another file.
    for name, compressor, record in [
            ("cdvc_reference.avi", "CDVC", b"REF " + u32(0) + u32(0) + u32(11) + b"missing.dv\0"),
            ("ipdv_reference.avi", "IPDV", u32(62) + u32(0) + u32(120000) + b"C:\\dv\\missing.dv\0")]:
        vs = (stream_header("vids", compressor.lower(), 1, 25, 2, 0, 720, 480),
              bitmap_header(720, 480, 24, compressor), [])
        seeds[name] = build_avi([vs], [(0, "dc", record, True), (0, "dc", record, True)])

    # Compressed audio: ADPCM blocks, and MPEG audio stored a frame a chunk.
    adpcm = struct.pack("<HHIIHH", 0x11, 1, 8000, 4055, 256, 4) + u16(2) + u16(505)
    seeds["ima_adpcm_audio.avi"] = build_avi([(stream_header("auds", "\0\0\0\0", 1, 8000, 2, 256), adpcm, [])],
                                             [(0, "wb", bytes(256), True), (0, "wb", bytes(range(256)), True)])
    mp3 = struct.pack("<HHIIHH", 0x55, 1, 8000, 1000, 1, 0) + u16(12) + b"\x01\0\x02\0\0\0\x60\x00\x01\0\0\0"
    seeds["mp3_vbr_audio.avi"] = build_avi([(stream_header("auds", "\0\0\0\0", 1152, 8000, 1, 0), mp3, [])],
                                           [(0, "wb", b"\xff\xf3\x14\xc4" + bytes(60), True)])
    return seeds


# ---------------------------------------------------------------- BMP


def bmp(info, table=b"", pixels=b""):
    return b"BM" + u32(14 + len(info) + len(table) + len(pixels)) + u32(0) + u32(14 + len(info) + len(table)) \
        + info + table + pixels


def bmp_seeds():
    seeds = {}
    w, h = 5, 3
    gray = lambda n: b"".join(bytes((i * 255 // max(n - 1, 1),) * 3) + b"\0" for i in range(n))
    seeds["pal1.bmp"] = bmp(bitmap_header(w, h, 1), gray(2), frame_bytes(w, h, 1, 0))
    seeds["pal4.bmp"] = bmp(bitmap_header(w, h, 4), gray(16), frame_bytes(w, h, 4, 0))
    seeds["pal8_clrused.bmp"] = bmp(bitmap_header(w, h, 8, 0, 0, 7), gray(7), frame_bytes(w, h, 8, 0))
    seeds["pal8_oversize_table.bmp"] = bmp(bitmap_header(w, h, 8, 0, 0, 300), gray(256), frame_bytes(w, h, 8, 0))
    seeds["rgb555.bmp"] = bmp(bitmap_header(w, h, 16), b"", frame_bytes(w, h, 16, 0))
    seeds["rgb565_bitfields.bmp"] = bmp(bitmap_header(w, h, 16, 3) + u32(0xF800) + u32(0x7E0) + u32(0x1F), b"",
                                        frame_bytes(w, h, 16, 0))
    seeds["rgb444_bitfields.bmp"] = bmp(bitmap_header(w, h, 16, 3) + u32(0xF00) + u32(0xF0) + u32(0xF), b"",
                                        frame_bytes(w, h, 16, 0))
    seeds["rgb24_topdown.bmp"] = bmp(bitmap_header(w, -h, 24), b"", frame_bytes(w, h, 24, 0))
    seeds["rgb32_bitfields_xbgr.bmp"] = bmp(bitmap_header(w, h, 32, 3) + u32(0xFF) + u32(0xFF00) + u32(0xFF0000), b"",
                                            frame_bytes(w, h, 32, 0))
    core = struct.pack("<IHHHH", 12, w, h, 1, 8)
    seeds["core_pal8.bmp"] = bmp(core, b"".join(bytes((i, i, i)) for i in range(256)), frame_bytes(w, h, 8, 0))
    v4 = bytearray(bitmap_header(w, h, 32, 3)) + u32(0xFF0000) + u32(0xFF00) + u32(0xFF) + u32(0xFF000000) + bytes(52)
    v4[0:4] = u32(108)
    seeds["v4_header.bmp"] = bmp(bytes(v4), b"", frame_bytes(w, h, 32, 0))
    v5 = bytearray(bitmap_header(w, h, 24)) + bytes(84)
    v5[0:4] = u32(124)
    seeds["v5_header.bmp"] = bmp(bytes(v5), b"", frame_bytes(w, h, 24, 0))
    # Run-length coding: runs, an absolute run, end of line, a delta, end of bitmap.
    rle8 = bytes([3, 1, 0, 3, 7, 8, 9, 0, 0, 0, 2, 1, 1, 0, 5, 0, 4, 1, 2, 3, 4, 0, 0, 2, 2, 0, 0, 1])
    seeds["rle8.bmp"] = bmp(bitmap_header(8, 4, 8, 1, len(rle8)), gray(256), rle8)
    rle4 = bytes([4, 0x12, 0, 5, 0x34, 0x56, 0x70, 0, 0, 0, 2, 2, 1, 3, 0xAB, 0, 1])
    seeds["rle4.bmp"] = bmp(bitmap_header(8, 4, 4, 2, len(rle4)), gray(16), rle4)
    seeds["rle8_topdown.bmp"] = bmp(bitmap_header(8, -4, 8, 1, len(rle8)), gray(256), rle8)
    seeds["short_pixels.bmp"] = bmp(bitmap_header(w, h, 24), b"", frame_bytes(w, h, 24, 0)[:17])
    return seeds


# ---------------------------------------------------------------- PPM


def ppm_seeds():
    w, h = 4, 3
    pixels = bytes((i * 7) & 0xFF for i in range(w * h * 3))
    return {
        "p6.ppm": b"P6\n%d %d\n255\n" % (w, h) + pixels,
        "p6_spaces.ppm": b"P6 %d %d 255 " % (w, h) + pixels,
        "p6_maxval65535.ppm": b"P6\n%d %d\n65535\n" % (w, h) + pixels * 2,
        "p6_short.ppm": b"P6\n%d %d\n255\n" % (w, h) + pixels[:10],
        "p6_crlf.ppm": b"P6\r\n%d %d\r\n255\r\n" % (w, h) + pixels,
        "p6_comment.ppm": b"P6\n# made here\n%d %d\n255\n" % (w, h) + pixels,
        "p6_huge_claim.ppm": b"P6\n100000 100000\n255\n" + pixels,
        "p3.ppm": b"P3\n2 1\n255\n1 2 3 4 5 6\n",
    }


# ---------------------------------------------------------------- WAVE


def wave_seeds():
    data = bytes((i * 13) & 0xFF for i in range(400))
    fmt16 = pcm_format(2, 8000, 16)
    fmt18 = pcm_format(1, 8000, 8, 18)
    ext = (struct.pack("<HHIIHH", 0xFFFE, 4, 8000, 64000, 8, 16) + u16(22) + u16(16) + u32(0x33)
           + bytes.fromhex("0100000000001000800000aa00389b71"))
    flt = struct.pack("<HHIIHH", 3, 1, 8000, 32000, 4, 32) + u16(0)
    alaw = struct.pack("<HHIIHH", 6, 1, 8000, 8000, 1, 8) + u16(0)
    ima = struct.pack("<HHIIHH", 0x11, 1, 8000, 4055, 256, 4) + u16(2) + u16(505)
    ms = (struct.pack("<HHIIHH", 2, 1, 8000, 4096, 256, 4) + u16(32) + u16(500) + u16(7)
          + b"".join(struct.pack("<hh", a, b) for a, b in
                     [(256, 0), (512, -256), (0, 0), (192, 64), (240, 0), (460, -208), (392, -232)]))
    return {
        "pcm16_stereo.wav": riff("WAVE", [chunk("fmt ", fmt16), chunk("data", data)]),
        "pcm8_fmt18.wav": riff("WAVE", [chunk("fmt ", fmt18), chunk("data", data[:101])]),
        "odd_chunk_pad.wav": riff("WAVE", [chunk("fmt ", fmt16), chunk("LIST", b"INFOISFT\x03\0\0\0ab\0"),
                                           chunk("data", data)]),
        "list_before_fmt.wav": riff("WAVE", [chunk("LIST", b"INFO"), chunk("fmt ", fmt16), chunk("data", data)]),
        "no_data.wav": riff("WAVE", [chunk("fmt ", fmt16)]),
        "extensible.wav": riff("WAVE", [chunk("fmt ", ext), chunk("data", data)]),
        "float32.wav": riff("WAVE", [chunk("fmt ", flt), chunk("data", data)]),
        "alaw.wav": riff("WAVE", [chunk("fmt ", alaw), chunk("data", data)]),
        "ima_adpcm.wav": riff("WAVE", [chunk("fmt ", ima), chunk("fact", u32(505)), chunk("data", data[:256])]),
        "ms_adpcm.wav": riff("WAVE", [chunk("fmt ", ms), chunk("data", data[:256])]),
        "data_claims_more.wav": riff("WAVE", [chunk("fmt ", fmt16)]) + b"data" + u32(0x7FFFFFF0) + data[:40],
    }


# ---------------------------------------------------------------- reader records


def reader_record(flags, priority, streams, more, types, description, file_filter):
    info = u32(528) + u32(2) + u32(1) + u32(types)
    info += description.encode("latin-1").ljust(256, b"\0")[:256]
    info += file_filter.encode("latin-1").ljust(256, b"\0")[:256]
    return bytes([flags, priority & 0xFF, streams, more]) + info


def plugin_seeds():
    builtins = [
        (0x10, 0, 3, 0, 3, "AVI2(OpenDML) File Reader", "AVI Movie(*.avi)|*.avi"),
        (0x18, -1, 1, 0, 3, "AVI VFW compatibility Reader", "AVI File(*.avi)|*.avi"),
        (0x10, 0, 1, 0, 1, "Bitmap File Reader", "BMP File(*.bmp)|*.bmp"),
        (0x18, 0, 2, 0, 2, "Wave File Reader", "Wave File(*.wav)|*.wav"),
        (0x10, -2, 3, 0, 3, "DirectShow File Reader",
         "MPEG File(*.mpg;*.mpeg)|*.mpg;*.mpeg|QuickTime(*.qt;*.mov)|*.qt;*.mov|ASF(*.asf)|*.asf"),
    ]
    records = [reader_record(*b) for b in builtins]
    return {
        "builtins_1.bin": records[0] + records[1] + records[2] + records[3],
        "builtins_2.bin": records[4] + records[3] + records[0],
        "one_reader.bin": records[0],
        "no_bar.bin": reader_record(0x10, 0, 1, 0, 1, "No Bar", "just text"),
        "wild.bin": reader_record(0x10, 0, 3, 2, 3, "Any", "All(*.*)|*.*") + records[2],
        "failing.bin": reader_record(0x01, 0, 1, 0, 1, "A", "A(*.a)|*.a") + reader_record(0x52, 5, 1, 1, 1, "B",
                                                                                          "B(*.b)|*.b"),
        "unterminated.bin": bytes([0x10, 0, 1, 0]) + u32(528) + u32(2) + u32(1) + u32(1) + b"D" * 256 + b"|*.x" * 64,
    }


def shrink_junk(data):
    """Our writer keeps room for index growth in JUNK chunks of each stream
    list; a seed does without it. Removes them and moves every absolute
    offset (super index entries, standard index bases) back to match."""
    data = bytearray(data)
    removed = []  # (position, bytes) in the original file
    def walk(off, end, parents):
        while off + 8 <= end:
            cid = bytes(data[off:off + 4])
            size = struct.unpack("<I", data[off + 4:off + 8])[0]
            total = 8 + size + (size & 1)
            if cid in (b"RIFF", b"LIST"):
                walk(off + 12, off + 8 + size, parents + [off])
            elif cid == b"JUNK" and len(parents) >= 2:
                removed.append((off, total, parents))
            off += total
    walk(0, len(data), [])
    def moved(offset):
        return offset - sum(n for at, n, _ in removed if at < offset)
    # Absolute offsets first, in the original coordinates.
    def fix_indexes(off, end):
        while off + 8 <= end:
            cid = bytes(data[off:off + 4])
            size = struct.unpack("<I", data[off + 4:off + 8])[0]
            if cid in (b"RIFF", b"LIST"):
                fix_indexes(off + 12, off + 8 + size)
            elif cid == b"indx" and data[off + 11] == 0:  # index of indexes
                count = struct.unpack("<I", data[off + 12:off + 16])[0]
                for k in range(count):
                    at = off + 8 + 24 + 16 * k
                    q = struct.unpack("<Q", data[at:at + 8])[0]
                    data[at:at + 8] = struct.pack("<Q", moved(q))
            elif cid[:2] == b"ix" and data[off + 11] == 1:  # index of chunks
                at = off + 8 + 12
                q = struct.unpack("<Q", data[at:at + 8])[0]
                data[at:at + 8] = struct.pack("<Q", moved(q))
            off += 8 + size + (size & 1)
    fix_indexes(0, len(data))
    for at, n, parents in removed:
        for parent in parents:
            size = struct.unpack("<I", data[parent + 4:parent + 8])[0]
            data[parent + 4:parent + 8] = u32(size - n)
    for at, n, _ in sorted(removed, reverse=True):
        del data[at:at + n]
    return bytes(data)


def write_all(root):
    groups = {
        "avi": avi_seeds(),
        "bmp": bmp_seeds(),
        "ppm": ppm_seeds(),
        "wave": wave_seeds(),
        "plugin": plugin_seeds(),
    }
    targets = {
        "avi_parser_fuzzer": "avi", "avi_reader_fuzzer": "avi", "vfw_avi_reader_fuzzer": "avi",
        "dib_fuzzer": "bmp", "bmp_reader_fuzzer": "bmp", "ppm_reader_fuzzer": "ppm", "wave_fuzzer": "wave",
        "plugin_info_fuzzer": "plugin",
    }
    for target, group in targets.items():
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in groups[group].items():
            with open(os.path.join(folder, "made-" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--shrink":
        with open(sys.argv[2], "rb") as f:
            shrunk = shrink_junk(f.read())
        with open(sys.argv[3], "wb") as f:
            f.write(shrunk)
    else:
        write_all(sys.argv[1])
