// PNG encoding with the Windows Imaging Component.
#include <windows.h>
// After windows.h.
#include <wincodec.h>

#include <string>
#include <utility>
#include <vector>

#include "clientgui/icon.h"

namespace vc::gui {

namespace {

// Releases a COM interface on every way out.
template <class T>
struct comPtr {
  // The owned interface pointer. out() passes its address to a creating call, which fills it.
  T* p = nullptr;
  ~comPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// Formats the HRESULT as eight hex digits, so hr 10 gives "png: <what> failed (0x0000000a)".
Error hrError(const char* what, HRESULT hr) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
  return newError(std::string("png: ") + what + " failed (" + buf + ")");
}

}  // namespace

std::pair<std::string, Error> encodePNG(const rgbaImage& img) {
  if (img.size <= 0 || img.pix.size() != size_t(img.size) * img.size * 4)
    return {std::string(), newError("png: bad image size")};
  // COM for this thread, as long as the encoding takes; a thread that already has it in
  // another mode works as it is.
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // CoInitializeEx also succeeds when COM is already set up in the same mode, and every success
  // must be balanced by CoUninitialize. A mode-change failure must not be balanced, and encoding
  // then goes on under the thread's existing mode.
  bool uninit = SUCCEEDED(init);
  std::pair<std::string, Error> result;
  {
    comPtr<IWICImagingFactory> factory;
    // The stream is created below with a null handle and TRUE, so it allocates its own global
    // memory and frees it when released.
    comPtr<IStream> stream;
    comPtr<IWICBitmapEncoder> encoder;
    comPtr<IWICBitmapFrameEncode> frame;
    comPtr<IPropertyBag2> props;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(factory.out()));
    // Each step runs only if every earlier one succeeded. The first failure is recorded and the
    // remaining steps are skipped.
    if (FAILED(hr)) {
      result.second = hrError("creating the imaging factory", hr);
    } else if (FAILED(hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.out()))) {
      result.second = hrError("creating the stream", hr);
    } else if (FAILED(hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.out()))) {
      result.second = hrError("creating the encoder", hr);
    } else if (FAILED(hr = encoder->Initialize(stream.p, WICBitmapEncoderNoCache))) {
      result.second = hrError("starting the encoder", hr);
    } else if (FAILED(hr = encoder->CreateNewFrame(frame.out(), props.out()))) {
      result.second = hrError("creating the frame", hr);
    } else if (FAILED(hr = frame->Initialize(props.p))) {
      result.second = hrError("starting the frame", hr);
    } else if (FAILED(hr = frame->SetSize(UINT(img.size), UINT(img.size)))) {
      result.second = hrError("setting the size", hr);
    } else {
      // 8-bit BGRA with straight alpha: the layout every version of the PNG encoder takes
      // (RGBA only from Windows 8 on). The image's RGBA bytes are reordered.
      std::vector<BYTE> bgra(img.pix.begin(), img.pix.end());
      // Swaps bytes 0 and 2 of each pixel, so RGBA (10, 20, 30, 255) becomes BGRA (30, 20, 10,
      // 255).
      for (size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
      WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
      // SetPixelFormat may replace the requested format with the nearest one the encoder supports,
      // so the format is checked again after the call.
      if (FAILED(hr = frame->SetPixelFormat(&format))) {
        result.second = hrError("setting the pixel format", hr);
      } else if (!IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) {
        result.second = newError("png: the encoder does not take 8-bit BGRA pixels");
      } else if (FAILED(hr = frame->WritePixels(UINT(img.size), UINT(img.size) * 4, UINT(bgra.size()), bgra.data()))) {
        result.second = hrError("writing the pixels", hr);
      } else if (FAILED(hr = frame->Commit())) {
        result.second = hrError("finishing the frame", hr);
      } else if (FAILED(hr = encoder->Commit())) {
        result.second = hrError("finishing the image", hr);
      } else {
        HGLOBAL mem = nullptr;
        STATSTG st{};
        // Stat gives the length of the stream's data. The global block can be larger, so cbSize
        // bounds the copy.
        if (FAILED(hr = GetHGlobalFromStream(stream.p, &mem)) || FAILED(hr = stream->Stat(&st, STATFLAG_NONAME))) {
          result.second = hrError("reading the stream", hr);
        } else if (const void* bytes = GlobalLock(mem)) {
          result.first.assign(static_cast<const char*>(bytes), size_t(st.cbSize.QuadPart));
          GlobalUnlock(mem);
        } else {
          result.second = newError("png: cannot read the encoded bytes");
        }
      }
    }
  }
  if (uninit) CoUninitialize();
  return result;
}

}  // namespace vc::gui
