// The image cache: pictures of the archive and of the disk, decoded once; run-time images.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "ToolkitFixture.h"
#include "toolkit/ImageCache.h"

using namespace toolkit;
using namespace toolkit_test;

// Adds nothing to ToolkitTest; the tests below use its Mount to fill the archive before asking the
// cache for pictures.
class ToolkitImages : public ToolkitTest {};

TEST_F(ToolkitImages, ArchiveAndDiskPicturesAreDecodedOnceAndPremultiplied) {
  // Both red pictures share a file name but sit in different folders, so the later lookup with
  // "other/" can only pass if the folder is part of the key. The broken entry is plain text under
  // a picture name.
  Mount({{"skin/red.png", MakePng(3, 2, 0xFFFF0000)},
         {"skin/half.png", MakePng(1, 1, 0x80FFFFFF)},
         {"skin/broken.png", "not a picture"},
         {"other/red.png", MakePng(1, 1, 0xFF00FF00)}});
  CImageCache& cache = CImageCache::Instance();
  ImagePtr red = cache.Get("red.png");
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(red.get()), 3);
  EXPECT_EQ(cairo_image_surface_get_height(red.get()), 2);
  EXPECT_EQ(PixelAt(red.get(), 2, 1), 0xFFFF0000u);
  // Comparing raw pointers shows that the second lookup hands back the same surface rather than a
  // fresh decode.
  EXPECT_EQ(cache.Get("red.png").get(), red.get());  // kept, not decoded again
  // The skin folder is part of the name.
  ImagePtr other = cache.Get("red.png", "other/");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(PixelAt(other.get(), 0, 0), 0xFF00FF00u);

  // Straight alpha from the file becomes premultiplied for cairo.
  ImagePtr half = cache.Get("half.png");
  ASSERT_NE(half, nullptr);
  // Worked number: the file holds white at alpha 0x80; premultiplying scales each channel by
  // 0x80/0xFF, so 0xFF becomes 0x80 and the pixel reads 0x80808080.
  EXPECT_EQ(PixelAt(half.get(), 0, 0), 0x80808080u);

  // Undecodable bytes, an absent name and an empty name all come back as null rather than failing
  // the test.
  EXPECT_EQ(cache.Get("broken.png"), nullptr);
  EXPECT_EQ(cache.Get("absent.png"), nullptr);
  EXPECT_EQ(cache.Get(""), nullptr);

  // The process id keeps runs that share the temp folder from writing the same file.
  const std::string path = ::testing::TempDir() + "toolkit_disk_" + std::to_string(getpid()) + ".png";
  {
    std::ofstream file(path, std::ios::binary);
    file << MakePng(2, 2, 0xFF0000FF);
  }
  // A full path outside the archive is read from the disk.
  ImagePtr disk = cache.Get(path);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(PixelAt(disk.get(), 1, 1), 0xFF0000FFu);
  std::remove(path.c_str());
}

TEST_F(ToolkitImages, RuntimeImagesWinOverTheArchiveUntilRemoved) {
  Mount({{"skin/slide.png", MakePng(1, 1, 0xFFFF0000)}});
  CImageCache& cache = CImageCache::Instance();
  const std::vector<uint32_t> pixels = {0xFF0000FF, 0x80000080, 0xFF00FF00, 0x00000000, 0xFFFFFFFF, 0xFF000000};
  // Registers a 3x2 picture under the same name as the archive file, so the next lookup shows
  // which source wins.
  ASSERT_TRUE(cache.AddRuntimeImage("slide.png", 3, 2, pixels.data()));
  ImagePtr slide = cache.Get("slide.png");
  ASSERT_NE(slide, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(slide.get()), 3);
  // Index i maps to column i%3 and row i/3, so the pixels are row-major. They come back unchanged,
  // including the half-alpha one, so they are taken as already premultiplied.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(PixelAt(slide.get(), i % 3, i / 3), pixels[i]) << i;

  ASSERT_TRUE(cache.AddRuntimeImage("carousel_2", 1, 1, pixels.data()));
  EXPECT_TRUE(cache.HasRuntimeImage("carousel_2"));
  EXPECT_TRUE(cache.RemoveRuntimeImage("carousel_2"));
  EXPECT_EQ(cache.Get("carousel_2"), nullptr);

  // A surface handed out stays valid after its image is dropped.
  cache.RemoveRuntimeImages();
  // The ImagePtr taken before the removal still reads the run-time pixel.
  EXPECT_EQ(PixelAt(slide.get(), 0, 0), 0xFF0000FFu);
  ImagePtr fromArchive = cache.Get("slide.png");
  ASSERT_NE(fromArchive, nullptr);
  // With the run-time entry gone, the same name falls back to the red archive picture.
  EXPECT_EQ(PixelAt(fromArchive.get(), 0, 0), 0xFFFF0000u);

  // A zero width, null pixels and an empty name are each refused.
  EXPECT_FALSE(cache.AddRuntimeImage("bad", 0, 5, pixels.data()));
  EXPECT_FALSE(cache.AddRuntimeImage("bad", 1, 1, nullptr));
  EXPECT_FALSE(cache.AddRuntimeImage("", 1, 1, pixels.data()));
}
