// An independent reader of zip archives for the tests, on Go's archive/zip:
//
//	zip_read ARCHIVE
//
// prints one JSON object per entry, as zip_tool.py's list does, then a
// summary. Every entry is read to its end, so that its CRC is checked.
package main

import (
	"archive/zip"
	"crypto/md5"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"os"
)

func entryMd5(file *zip.File) string {
	stream, err := file.Open()
	if err != nil {
		return ""
	}
	defer stream.Close()
	digest := md5.New()
	if _, err := io.Copy(digest, stream); err != nil {
		return ""
	}
	return hex.EncodeToString(digest.Sum(nil))
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: zip_read ARCHIVE")
		os.Exit(2)
	}
	archive, err := zip.OpenReader(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer archive.Close()
	out := json.NewEncoder(os.Stdout)
	var bad interface{}
	for _, file := range archive.File {
		sum := entryMd5(file)
		if sum == "" && bad == nil {
			bad = file.Name
		}
		when := file.Modified
		out.Encode(map[string]interface{}{
			"name":      file.Name,
			"method":    file.Method,
			"flags":     file.Flags,
			"system":    file.CreatorVersion >> 8,
			"mode":      file.ExternalAttrs >> 16,
			"date_time": []int{when.Year(), int(when.Month()), when.Day(), when.Hour(), when.Minute(), when.Second()},
			"size":      file.UncompressedSize64,
			"csize":     file.CompressedSize64,
			"md5":       sum,
		})
	}
	out.Encode(map[string]interface{}{"summary": true, "bad": bad, "count": len(archive.File)})
}
