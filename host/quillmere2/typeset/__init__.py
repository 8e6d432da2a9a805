"""The add-on's text layers: laying out and rendering text into layer
images, and editing a text layer's text on the canvas (`edit`)."""
