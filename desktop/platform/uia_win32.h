// The UI Automation client interfaces for the Win32 units, declared here
// because mingw-w64's own uiautomation headers do not compile as C++.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

namespace zemo::desktop::win32 {

// Passed as the pattern argument of GetCurrentPattern to ask an element for its text pattern.
constexpr int kTextPatternId = 10014;
// Passed as the property argument of GetCurrentPropertyValue; the answer is a boolean VARIANT.
constexpr int kIsPasswordPropertyId = 30019;

// The UI Automation client interfaces, as far as we call them (the order of
// the entries is the interfaces' own; the unused ones only hold places).
const CLSID kCUIAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
// Each IID must stay paired with the struct of the same name: QueryInterface picks the vtable by
// IID, and calls then go through the layout declared here.
const IID kIUIAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
const IID kIUIAutomationTextPattern = {0x32eba289, 0x3583, 0x42c9, {0x9c, 0x59, 0x3b, 0x6d, 0x9a, 0x1e, 0x9b, 0x6a}};

// Calls go by vtable position. IUnknown fills slots 0 to 2, so Clone is slot 3 and GetText slot
// 12; removing or moving an entry above GetText would make it call another method.
struct IUIAutomationTextRange : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Clone(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE Compare(void*, BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareEndpoints(int, void*, int, int*) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExpandToEnclosingUnit(int) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAttribute(int, VARIANT, BOOL, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindText(BSTR, BOOL, BOOL, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAttributeValue(int, VARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBoundingRectangles(SAFEARRAY**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetEnclosingElement(void**) = 0;
  // A max_length of -1 means no limit. The caller owns the returned BSTR and frees it with
  // SysFreeString.
  virtual HRESULT STDMETHODCALLTYPE GetText(int max_length, BSTR* text) = 0;
};

// Indexes run from 0 to length - 1, and each range handed out is a reference the caller must
// release.
struct IUIAutomationTextRangeArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationTextRange** element) = 0;
};

struct IUIAutomationTextPattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RangeFromPoint(POINT, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE RangeFromChild(void*, void**) = 0;
  // Slot 5. It yields an array because a control may allow several separate selections at once.
  virtual HRESULT STDMETHODCALLTYPE GetSelection(IUIAutomationTextRangeArray** ranges) = 0;
};

// Only the entries up to GetCurrentPattern, slot 16, are declared. The list may stop early because
// later slots are not called through this type, but it may not skip any in between.
struct IUIAutomationElement : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirst(int, void*, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAll(int, void*, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache(int, void*, void*, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache(int, void*, void*, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache(void*, void**) = 0;
  // The caller initialises the VARIANT beforehand and clears it afterwards.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(int property, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(int, BOOL, VARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(int, VARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx(int, BOOL, VARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(int, REFIID, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPatternAs(int, REFIID, void**) = 0;
  // An element without the pattern can give success with a null object, so the pointer needs
  // checking as well as the HRESULT. The result is a plain IUnknown, to be queried for the
  // pattern's own interface.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPattern(int pattern, IUnknown** object) = 0;
};

// GetRootElement is slot 5 and GetFocusedElement slot 8; the placeholders between them keep that
// distance.
struct IUIAutomation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CompareElements(void*, void*, BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds(SAFEARRAY*, SAFEARRAY*, BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement(IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(HWND, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPoint(POINT, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(IUIAutomationElement** element) = 0;
};

}  // namespace zemo::desktop::win32
