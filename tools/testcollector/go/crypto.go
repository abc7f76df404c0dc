package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"encoding/base64"
	"errors"
	"fmt"
	"strconv"
	"strings"
	"unicode/utf8"
)

func newUUID() string {
	var b [16]byte
	rand.Read(b[:])
	b[6] = b[6]&0x0f | 0x40
	b[8] = b[8]&0x3f | 0x80
	return fmt.Sprintf("%x-%x-%x-%x-%x", b[0:4], b[4:6], b[6:8], b[8:10], b[10:16])
}

func cfb(key, iv string, in []byte, decrypt bool) ([]byte, error) {
	if len(iv) < 16 {
		return nil, errors.New("Cypher length less than required 16 bytes")
	}
	if len(key) < 32 {
		return nil, errors.New("Key length less than required 32 bytes")
	}
	block, err := aes.NewCipher([]byte(key))
	if err != nil {
		return nil, err
	}
	out := make([]byte, len(in))
	if decrypt {
		cipher.NewCFBDecrypter(block, []byte(iv[:16])).XORKeyStream(out, in)
	} else {
		cipher.NewCFBEncrypter(block, []byte(iv[:16])).XORKeyStream(out, in)
	}
	return out, nil
}

// EncryptPayload gives the encrypted text form of clear bytes.
func EncryptPayload(key string, clear []byte) ([]byte, error) {
	text := string(clear)
	if n := utf8.RuneCountInString(text); n < 16 {
		text += strings.Repeat(" ", 16-n)
	}
	iv := newUUID()
	ct, err := cfb(key, iv, []byte(text), false)
	if err != nil {
		return nil, err
	}
	return []byte(fmt.Sprintf("tolmenc1:%d:%s:%s", len(clear), iv,
		base64.StdEncoding.EncodeToString(ct))), nil
}

// EncryptLegacy gives the legacy form: base64 of the ciphertext made with the default IV text.
func EncryptLegacy(iv, key string, clear []byte) ([]byte, error) {
	ct, err := cfb(key, iv, clear, false)
	if err != nil {
		return nil, err
	}
	return []byte(base64.StdEncoding.EncodeToString(ct)), nil
}

// DecryptPayload reads the encrypted text form (or the legacy form under the default IV).
func DecryptPayload(iv, key string, body []byte) ([]byte, error) {
	if key == "" {
		return nil, errors.New("apikey not initialized")
	}
	text := string(body)
	if text == "" {
		return nil, nil
	}
	length := 0
	data := text
	if len(text) > 6 && strings.HasPrefix(text, "tolmenc") {
		parts := strings.SplitN(text, ":", 4)
		if len(parts) != 4 {
			return nil, errors.New("malformed encrypted text")
		}
		n, err := strconv.Atoi(parts[1])
		if err != nil {
			return nil, err
		}
		length, iv, data = n, parts[2], parts[3]
	}
	if iv == "" {
		return nil, errors.New("cipherText IV not initialized")
	}
	ct, err := base64.StdEncoding.DecodeString(data)
	if err != nil {
		return nil, err
	}
	clear, err := cfb(key, iv, ct, true)
	if err != nil {
		return nil, err
	}
	if length > 0 && length <= len(clear) {
		clear = clear[:length]
	}
	return clear, nil
}
