package main

import (
	"fmt"
	"reflect"
	"time"
)

var timeType = reflect.TypeOf(time.Time{})

func reflectValue(ptr any) reflect.Value { return reflect.ValueOf(ptr) }
func deref(ptr any) any                  { return reflect.ValueOf(ptr).Elem().Interface() }

// Diff compares two values field by field and names the first difference. An absent and an
// empty list or map are equal; times are equal when they are the same instant with the same
// zone offset (zone names do not travel), and a UTC time only equals a UTC time.
func Diff(got, want any) string {
	return diff(reflect.ValueOf(got), reflect.ValueOf(want), "")
}

func diff(g, w reflect.Value, path string) string {
	if g.Type() != w.Type() {
		return fmt.Sprintf("%s: type %v, want %v", path, g.Type(), w.Type())
	}
	if g.Type() == timeType {
		gt, wt := g.Interface().(time.Time), w.Interface().(time.Time)
		_, go_ := gt.Zone()
		_, wo := wt.Zone()
		if !gt.Equal(wt) || go_ != wo || (gt.Location() == time.UTC) != (wt.Location() == time.UTC) {
			return fmt.Sprintf("%s: %v, want %v", path, gt, wt)
		}
		return ""
	}
	switch g.Kind() {
	case reflect.Pointer, reflect.Interface:
		if g.IsNil() || w.IsNil() {
			if g.IsNil() != w.IsNil() {
				return fmt.Sprintf("%s: %v, want %v", path, g, w)
			}
			return ""
		}
		return diff(g.Elem(), w.Elem(), path)
	case reflect.Struct:
		for i := 0; i < g.NumField(); i++ {
			if d := diff(g.Field(i), w.Field(i), path+"."+g.Type().Field(i).Name); d != "" {
				return d
			}
		}
		return ""
	case reflect.Slice, reflect.Array:
		if g.Len() != w.Len() {
			return fmt.Sprintf("%s: length %d, want %d (%v, want %v)", path, g.Len(), w.Len(), g, w)
		}
		for i := 0; i < g.Len(); i++ {
			if d := diff(g.Index(i), w.Index(i), fmt.Sprintf("%s[%d]", path, i)); d != "" {
				return d
			}
		}
		return ""
	case reflect.Map:
		if g.Len() != w.Len() {
			return fmt.Sprintf("%s: %d entries, want %d (%v, want %v)", path, g.Len(), w.Len(), g, w)
		}
		for _, k := range w.MapKeys() {
			gv := g.MapIndex(k)
			if !gv.IsValid() {
				return fmt.Sprintf("%s: missing key %v", path, k)
			}
			if d := diff(gv, w.MapIndex(k), fmt.Sprintf("%s[%v]", path, k)); d != "" {
				return d
			}
		}
		return ""
	default:
		if !reflect.DeepEqual(g.Interface(), w.Interface()) {
			return fmt.Sprintf("%s: %#v, want %#v", path, g.Interface(), w.Interface())
		}
		return ""
	}
}
