#!/usr/bin/env python3
"""Writes the seed corpus of the stub's text fuzz target into the directory given.

Each seed is used whole as raw load options (UTF-16LE of any byte size) and as 8-bit text;
its first byte is also the formatter's buffer size and the rest its format string.
"""
import pathlib
import sys


def utf16(text):
    return text.encode("utf-16-le", "surrogatepass")


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    long_line = "x" * 1000 + " " + "y" * 40
    seeds = {
        "options": utf16("quiet efi=debug,novamap noinitrd -- nokaslr"),
        "quoted": utf16('efi="disable_early_pci_dma,no_disable_early_pci_dma" "a b" x=a"b c" =a=b'),
        "blanks": utf16("\tquiet\x0bnoinitrd\x0c\r\n efi=debug\xa0video=efifb:list"),
        "nul_inside": utf16("quiet\0efi=debug"),
        "odd_size": utf16("efi=novamap") + b"q",
        "surrogates": utf16("a\ud83d\ude00b\ud800c\udc00") + utf16("\ud800"),
        "too_long": utf16(long_line),
        "quoted_too_long": utf16('"' + "q" * 1100),
        "video": utf16("video=efifb:1024x768-rgb,mode=0x1f,auto video=efifb:800x600-32,list"),
        "display": b"mode=017,1024x768-bgr,,autox,list,1x2-300",
        "numbers": b"0x1F,017,19a,-12,1,3-5,9,4K,0x10G,ffffffffffffffffffff",
        "format": b"\x40%5d|%-5d|%05.*d|%#llx|%.3ls|%lc|%s|%p|%+ d|%hhd|%%",
        "format_cut": b"\x04%ls%ls%.*s\x01" b"3ERROR: %u",
        "utf8": "é€😀".encode() + b"\xc3\x28\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80\xff",
    }
    for name, data in seeds.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
