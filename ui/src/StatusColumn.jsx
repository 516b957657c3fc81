import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';

// The common frame of the updating, launching and failure screens: a column
// as tall as the window, its content centred vertically and stretched to the
// full width, under a centred heading.
export default function StatusColumn({ heading, children }) {
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', justifyContent: 'center', minHeight: '100vh' }}>
      <Typography variant="h4" component="div" align="center">
        {heading}
      </Typography>
      {children}
    </Box>
  );
}
