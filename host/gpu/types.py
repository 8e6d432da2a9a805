"""gpu.types: the GPU object types of the host."""

from ._batch import GPUBatch, GPUIndexBuf, GPUVertBuf, GPUVertFormat
from ._buffer import Buffer
from ._framebuffer import GPUFrameBuffer, GPUOffScreen
from ._shader import GPUShader, GPUShaderCreateInfo, GPUStageInterfaceInfo
from ._texture import GPUTexture
from ._uniformbuf import GPUUniformBuf

__all__ = (
    "Buffer", "GPUBatch", "GPUFrameBuffer", "GPUIndexBuf", "GPUOffScreen", "GPUShader",
    "GPUShaderCreateInfo", "GPUStageInterfaceInfo", "GPUTexture", "GPUUniformBuf",
    "GPUVertBuf", "GPUVertFormat",
)
