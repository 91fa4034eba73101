#pragma once

// The temporal-upscaling subsystem's objects as the rasterizer owns and notifies them.

#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
