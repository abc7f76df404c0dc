package main

// Payload bodies of the collector link: the record stream of one value, encrypted under the
// API key in the text form "tolmenc1:" length ":" IV text ":" base64 ciphertext, where the
// length is the clear stream's byte length, the IV is the first 16 bytes of the IV text and
// the cipher is AES-256 in CFB mode. A clear stream of fewer than 16 characters is widened
// with blanks before encryption; the length cuts them off again.
//
//	recordref payload-write FILE   writes the body of the change result to FILE
//	recordref payload-check FILE   decrypts and decodes FILE and compares it with the change result
//
// The API key is read from the environment variable RECORDREF_APIKEY.

import (
	"bytes"
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"encoding/base64"
	"encoding/gob"
	"errors"
	"fmt"
	"os"
	"strconv"
	"strings"
	"unicode/utf8"
)

const payloadHeader = "tolmenc1:"

func payloadKey() ([]byte, error) {
	key := os.Getenv("RECORDREF_APIKEY")
	if len(key) != 32 {
		return nil, errors.New("RECORDREF_APIKEY must hold a 32-byte key")
	}
	return []byte(key), nil
}

func ivText() string {
	var b [16]byte
	if _, err := rand.Read(b[:]); err != nil {
		panic(err)
	}
	b[6] = b[6]&0x0f | 0x40
	b[8] = b[8]&0x3f | 0x80
	return fmt.Sprintf("%x-%x-%x-%x-%x", b[0:4], b[4:6], b[6:8], b[8:10], b[10:16])
}

func sealPayload(key, clear []byte) ([]byte, error) {
	block, err := aes.NewCipher(key)
	if err != nil {
		return nil, err
	}
	text := clear
	if n := utf8.RuneCount(clear); n < aes.BlockSize {
		text = append(append([]byte{}, clear...), bytes.Repeat([]byte(" "), aes.BlockSize-n)...)
	}
	iv := ivText()
	sealed := make([]byte, len(text))
	cipher.NewCFBEncrypter(block, []byte(iv[:aes.BlockSize])).XORKeyStream(sealed, text)
	return []byte(payloadHeader + strconv.Itoa(len(clear)) + ":" + iv + ":" +
		base64.StdEncoding.EncodeToString(sealed)), nil
}

func openPayload(key, body []byte) ([]byte, error) {
	text := string(body)
	if !strings.HasPrefix(text, payloadHeader) {
		return nil, errors.New("body is not an encrypted text")
	}
	parts := strings.SplitN(strings.TrimPrefix(text, payloadHeader), ":", 3)
	if len(parts) != 3 {
		return nil, errors.New("malformed encrypted text")
	}
	length, err := strconv.Atoi(parts[0])
	if err != nil {
		return nil, fmt.Errorf("length field: %v", err)
	}
	if len(parts[1]) < aes.BlockSize {
		return nil, errors.New("IV text too short")
	}
	sealed, err := base64.StdEncoding.DecodeString(parts[2])
	if err != nil {
		return nil, err
	}
	block, err := aes.NewCipher(key)
	if err != nil {
		return nil, err
	}
	clear := make([]byte, len(sealed))
	cipher.NewCFBDecrypter(block, []byte(parts[1][:aes.BlockSize])).XORKeyStream(clear, sealed)
	if length > len(clear) {
		return nil, errors.New("length field beyond the ciphertext")
	}
	return clear[:length], nil
}

func payloadWrite(file string) int {
	key, err := payloadKey()
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 2
	}
	var b bytes.Buffer
	if err := gob.NewEncoder(&b).Encode(changeResult()); err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	body, err := sealPayload(key, b.Bytes())
	if err == nil {
		err = os.WriteFile(file, body, 0o600)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	return 0
}

func payloadCheck(file string) int {
	key, err := payloadKey()
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 2
	}
	body, err := os.ReadFile(file)
	if err != nil {
		fmt.Println("FAIL", err)
		return 1
	}
	clear, err := openPayload(key, body)
	if err != nil {
		fmt.Println("FAIL decrypt:", err)
		return 1
	}
	var got ChangeDataResult
	if err := gob.NewDecoder(bytes.NewReader(clear)).Decode(&got); err != nil {
		fmt.Println("FAIL decode:", err)
		return 1
	}
	if d := Diff(got, changeResult()); d != "" {
		fmt.Println("FAIL", d)
		return 1
	}
	fmt.Println("ok payload")
	return 0
}
